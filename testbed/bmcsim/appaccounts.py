"""The simulated BMC's host application accounts, and the sessions made with
their tokens.

Accounts live in appaccounts.json in the state folder, a list of
{"Id", "HostAppId", "HostAppName", "token", "active"}; the file is read on
every request and rewritten after every change, so a test may seed or edit it
(an account made inactive, a token set one rotation ahead) and read it back.

Collection "/redfish/v1/AccountService/Oem/Cvl/AppAccounts/" (needs a live
session or Basic credentials):
  GET [?$expand=.]   "Members": the accounts (Id, HostAppId, HostAppName);
                     without the expansion only their "@odata.id"
  POST               {"HostAppName", "HostAppId"} under a credential session
                     (an application session gets 403): 201 with
                     "X-Auth-AppToken" = 32 random hex characters; an id that
                     has an account already gets 409
  POST <Id>/Actions/CvlVyrAppAccount.RecreateAccount/
                     a new token, the account active again: 200 with the token
                     in "error" / "@Message.ExtendedInfo" / "MessageArgs"
  DELETE <Id>/       200 with a JSON body (404 for no such account)

Session POST bodies with "HostAppId" (the rest is redfish.py's):
  {"ComputedAT": true, "AppToken": D, "HostAppName", "HostAppId", ...}
      accepted when D is the derivation of the account's token (label: the
      account's name, context: its id); D then becomes the account's token.
      A wrong D: 401 whose body does not name the property.
  {"AppToken": T, "HostAppId", ...}   accepted when T is the account's token;
      nothing changes.
  An inactive account: 403; no account of the id: 401.

Faults (control "faults"):
  appaccount_legacy: true       the older BMC: a body naming "ComputedAT" gets
                                400 naming it; the seed body is accepted
  appaccount_no_token: true     create answers 201 without "X-Auth-AppToken"
  appaccount_two_args: true     re-create answers two 32-character message
                                arguments; the second is the account's token
  appaccount_bodiless: true     re-create and delete answer without a body
  appaccount_create_status: N   create answers N with an error body, no account
  appaccount_stay_inactive: true  re-create issues a token but leaves the
                                account inactive
  appaccount_login_refused: true  every application login gets 401

    appaccounts.py derive TOKEN NAME ID   prints the derivation (for tests)
"""

import hashlib
import hmac
import json
import os
import secrets
import sys
import threading

COLLECTION = "/redfish/v1/AccountService/Oem/Cvl/AppAccounts"
RECREATE = "/Actions/CvlVyrAppAccount.RecreateAccount"


def derive(token_hex, name, app_id):
    """NIST SP 800-108 feedback mode, HMAC-SHA-384: key = the 16 token bytes,
    IV = SHA-384 of them, label = name, context = id, one 32-bit counter, a
    zero separator and the output length in bits; 16 bytes as lower-case hex."""
    key = bytes.fromhex(token_hex)
    feedback = hashlib.sha384(key).digest()
    out = b""
    counter = 1
    while len(out) < 16:
        msg = (feedback + counter.to_bytes(4, "big") + name.encode() + b"\x00" +
               app_id.encode() + (16 * 8).to_bytes(4, "big"))
        feedback = hmac.new(key, msg, hashlib.sha384).digest()
        out += feedback
        counter += 1
    return out[:16].hex()


def register(token):
    """The token joins the run's secrets (the scan looks for it in the logs)."""
    from testbed.lib import secret_registry
    secret_registry.register(token, "application token")


def is_token(text):
    return isinstance(text, str) and len(text) == 32 and all(c in "0123456789abcdefABCDEF" for c in text)


class AppAccounts:
    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "appaccounts.json")
        self.lock = threading.Lock()
        # Tokens of sessions made by application login (they may not create).
        self.app_sessions = set()
        if not os.path.exists(self.path):
            self._save([])

    def _load(self):
        try:
            with open(self.path) as f:
                doc = json.load(f)
        except (OSError, ValueError):
            return []
        return doc if isinstance(doc, list) else []

    def _save(self, accounts):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(accounts, f, indent=1)
        os.replace(tmp, self.path)

    # ---- sessions

    def login(self, doc, sessions, fault, notes):
        """The session answer for an application body: (status, token or None,
        error document)."""
        app_id, sent = doc.get("HostAppId"), doc.get("AppToken")
        computed = "ComputedAT" in doc
        notes["app_login"] = "computed" if computed else "seed"
        if computed and fault("appaccount_legacy"):
            return 400, None, {"error": {"code": "Base.1.0.PropertyUnknown",
                                         "message": "The property ComputedAT is not known"}}
        if fault("appaccount_login_refused"):
            notes["app_login"] += " refused"
            return 401, None, {"error": {"code": "Base.1.0.NoValidSession"}}
        with self.lock:
            accounts = self._load()
            account = next((a for a in accounts if a.get("HostAppId") == app_id), None)
            if account is None:
                notes["app_login"] += " no account"
                return 401, None, {"error": {"code": "Base.1.0.NoValidSession"}}
            if not account.get("active", True):
                notes["app_login"] += " inactive"
                return 403, None, {"error": {"code": "Base.1.0.AccountDisabled"}}
            if computed:
                expected = derive(account["token"], account.get("HostAppName", ""), app_id)
                if not isinstance(sent, str) or not hmac.compare_digest(sent.lower(), expected):
                    notes["app_login"] += " refused"
                    return 401, None, {"error": {"code": "Base.1.0.NoValidSession"}}
                account["token"] = expected
                register(expected)
                self._save(accounts)
                notes["app_login"] += " rotated"
            elif not isinstance(sent, str) or not hmac.compare_digest(sent.lower(), account["token"].lower()):
                notes["app_login"] += " refused"
                return 401, None, {"error": {"code": "Base.1.0.NoValidSession"}}
        token, sid = sessions.create()
        with self.lock:
            self.app_sessions.add(token)
        notes["session"] = sid
        return 201, (token, sid), None

    # ---- the collection

    def handle(self, method, base, query, headers, body, fault, notes):
        """(status, document or None, extra headers) for a path under the
        collection, or None when the path is not one of ours."""
        if base != COLLECTION and not base.startswith(COLLECTION + "/"):
            return None
        rest = base[len(COLLECTION):].strip("/")
        with self.lock:
            accounts = self._load()
            if rest == "":
                if method == "GET":
                    members = [{"@odata.id": "%s/%s" % (COLLECTION, a["Id"]), "Id": a["Id"],
                                "HostAppId": a["HostAppId"], "HostAppName": a["HostAppName"]}
                               for a in accounts]
                    if "expand" not in query:
                        members = [{"@odata.id": m["@odata.id"]} for m in members]
                    return 200, {"Members": members, "Members@odata.count": len(members)}, []
                if method == "POST":
                    if headers.get("x-auth-token") in self.app_sessions:
                        return 403, {"error": {"code": "Base.1.0.InsufficientPrivilege"}}, []
                    refused = fault("appaccount_create_status")
                    if isinstance(refused, int) and not isinstance(refused, bool):
                        notes["account_refused"] = refused
                        return refused, {"error": {"code": "Base.1.0.GeneralError"}}, []
                    try:
                        doc = json.loads(body)
                    except ValueError:
                        doc = None
                    if not isinstance(doc, dict) or not isinstance(doc.get("HostAppId"), str) \
                            or not isinstance(doc.get("HostAppName"), str):
                        return 400, {"error": {"code": "Base.1.0.MalformedJSON"}}, []
                    if any(a["HostAppId"] == doc["HostAppId"] for a in accounts):
                        return 409, {"error": {"code": "Base.1.0.ResourceAlreadyExists"}}, []
                    ids = [int(a["Id"]) for a in accounts if str(a["Id"]).isdigit()]
                    account = {"Id": str(max(ids, default=0) + 1), "HostAppId": doc["HostAppId"],
                               "HostAppName": doc["HostAppName"], "token": secrets.token_hex(16),
                               "active": True}
                    register(account["token"])
                    accounts.append(account)
                    self._save(accounts)
                    notes["account_created"] = account["Id"]
                    extra = [] if fault("appaccount_no_token") else [("X-Auth-AppToken", account["token"])]
                    return 201, {"@odata.id": "%s/%s" % (COLLECTION, account["Id"]),
                                 "Id": account["Id"]}, extra
                return 405, {"error": "method"}, []
            account_id, _, action = rest.partition("/")
            account = next((a for a in accounts if a["Id"] == account_id), None)
            if account is None:
                return 404, {"error": {"code": "Base.1.0.ResourceMissingAtURI"}}, []
            if action == RECREATE.strip("/") and method == "POST":
                first = secrets.token_hex(16)
                account["token"] = secrets.token_hex(16)
                register(first)
                register(account["token"])
                account["active"] = not fault("appaccount_stay_inactive")
                self._save(accounts)
                notes["account_recreated"] = account_id
                args = [first, account["token"]] if fault("appaccount_two_args") else [account["token"]]
                if fault("appaccount_bodiless"):
                    return 200, None, []
                return 200, {"error": {"code": "Base.1.0.Success", "@Message.ExtendedInfo": [
                    {"MessageId": "CvlVyr.1.0.AppAccountRecreated", "MessageArgs": args}]}}, []
            if action == "" and method == "DELETE":
                accounts.remove(account)
                self._save(accounts)
                notes["account_deleted"] = account_id
                if fault("appaccount_bodiless"):
                    return 204, None, []
                return 200, {"Id": account_id}, []
            if action == "" and method == "GET":
                return 200, {"Id": account["Id"], "HostAppId": account["HostAppId"],
                             "HostAppName": account["HostAppName"]}, []
            return 405, {"error": "method"}, []


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "derive":
        print(derive(sys.argv[2], sys.argv[3], sys.argv[4]))
        sys.exit(0)
    sys.exit("usage: appaccounts.py derive TOKEN NAME ID")
