"""The simulated BMC's Redfish service: HTTPS on the BMC's vNIC address (port
443, further addresses and ports as control "redfish_listen" asks, a list of
[address, port]) and the same model behind the BLOB tunnel (blob.py).

Listeners exist from generation 7 on (or with control "redfish": true);
control "redfish_vnic": false leaves out the one on the vNIC address.
Listener: one thread per connection. A connection that closes before sending
a byte is logged as a bare TCP probe. TLS uses a self-signed EC P-384
certificate made at start (cert.pem/key.pem in the state folder); the SNI
the client sent is logged. Requests are HTTP/1.1 with keep-alive.

Websocket hook: a GET of "/wss/zav" with "Upgrade: websocket" is handed to
websocket.serve(sock, headers, sim, conn) when the module websocket.py exists
beside this one: sock is the TLS socket, headers a dict of lower-case header
names to values, sim the simulator (sim.redfish.sessions.is_live(token) tells
a live session; take sim.lock around the channel packet dispatcher), conn a
Connection (id, peer, sni, rfile: the buffered reader the request came from,
record(**fields): a log line with this connection's id). serve() owns the
socket until it returns; the connection is then closed.

Resources: "/redfish/v1" (no login needed; Oem/Cvl/Moniker/PRODGEN from
control "prodgen", default "Vyr <generation>"; control "redfish_root"
replaces the whole body), the session collection
"/redfish/v1/SessionService/Sessions" (POST with UserName/Password of
control "accounts", default admin/password: 201, "X-Auth-Token", Location;
wrong: 401), DELETE of a live session, control "redfish_resources" {path:
json} for more; host application accounts and their session logins are
appaccounts.py's. Every other path needs a live "X-Auth-Token" or Basic
credentials (401 otherwise). The live sessions are kept in sessions.json
({"live": N, "ids": [session ids]}).

Faults (control "faults"):
  redfish_redirect: "absolute"|"relative"  308 to "/moved" + path (requests
                                 to /moved/... are served as the rest)
  redfish_chunked: N             bodies in chunks of N bytes (true: 7)
  redfish_close: true            "Connection: close", then close
  redfish_non_json: true         text/html body
  redfish_cut_body: true         Content-Length 10 more than sent, then close
  redfish_cut_chunk: true        a chunk cut short, then close
  redfish_huge_length: N         Content-Length N (true: 17 MiB), small body
  redfish_silence: true          requests read, never answered
  redfish_no_token: true         session POST answers 201 without a token
  redfish_location: "absolute"   session Location as an absolute URL
  redfish_status: CODE           every resource but sessions answers CODE
  redfish_no_headers: true       status line and the blank line only
  redfish_long_header: N         one header line of N bytes
  redfish_login_refused: true    credential logins get 401 (right password too)
  redfish_login_refused_after: N credential logins get 401 once N were
                                 accepted since the simulator started (count
                                 the log's "login": "ok" entries)
Control "redfish_vnic": false also closes a listener already open on the
vNIC address (a vNIC not ready: connects are refused) until it is set back.
"""

import base64
import datetime
import itertools
import json
import os
import secrets
import socket
import ssl
import sys
import threading
import time

from testbed.lib import secret_registry
import appaccounts

SESSIONS = "/redfish/v1/SessionService/Sessions"
# The BMC's end of the vNIC link, as the sandbox puts it on lo.
BMC_VNIC_ADDRESS, BMC_VNIC_PORT = "169.254.95.118", 443
MAX_HEADER_LINE = 65536
MAX_BODY = 64 << 20
IDLE_TIMEOUT = 120


def make_certificate(state_dir):
    """Self-signed EC P-384 certificate for the vNIC service."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP384R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "vyr-vnic")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA384()))
    cert_path = os.path.join(state_dir, "cert.pem")
    key_path = os.path.join(state_dir, "key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Sessions:
    """Live Redfish sessions: token -> session id."""

    def __init__(self, state_dir):
        self.path = os.path.join(state_dir, "sessions.json")
        self.lock = threading.Lock()
        self.by_token = {}
        self.ids = itertools.count(1)
        self._save()

    def _save(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"live": len(self.by_token), "ids": sorted(self.by_token.values())}, f)
        os.replace(tmp, self.path)

    def create(self):
        with self.lock:
            token = secrets.token_hex(16)
            secret_registry.register(token, "Redfish session token")
            sid = next(self.ids)
            self.by_token[token] = sid
            self._save()
            return token, sid

    def is_live(self, token):
        with self.lock:
            return bool(token) and token in self.by_token

    def session_of(self, token):
        with self.lock:
            return self.by_token.get(token)

    def delete(self, sid):
        with self.lock:
            for token, s in list(self.by_token.items()):
                if s == sid:
                    del self.by_token[token]
                    self._save()
                    return True
            return False

    def count(self):
        with self.lock:
            return len(self.by_token)


def hidden_headers(headers):
    return {k: ("(hidden)" if k in ("x-auth-token", "authorization", "x-jox-key") else v)
            for k, v in headers.items()}


def hidden_body(body):
    try:
        doc = json.loads(body)
    except ValueError:
        return body.decode("latin-1")[:512]
    if isinstance(doc, dict):
        for k in ("Password", "AppToken"):
            if k in doc:
                doc[k] = "(hidden)"
    return doc


class Response:
    def __init__(self, status, body=b"", headers=None, reason=None):
        self.status = status
        self.reason = reason or {200: "OK", 201: "Created", 204: "No Content", 308: "Permanent Redirect",
                                 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 405: "Method Not Allowed",
                                 500: "Internal Server Error"}.get(status, "Status")
        self.headers = headers or []
        self.body = body


def json_response(status, doc, headers=None):
    return Response(status, json.dumps(doc).encode(),
                    [("Content-Type", "application/json; charset=utf-8")] + (headers or []))


class Model:
    """The Redfish resources, shared by the HTTPS listener and the BLOB tunnel."""

    def __init__(self, sim, sessions):
        self.sim = sim
        self.sessions = sessions
        self.apps = appaccounts.AppAccounts(sim.state_dir)
        self.credential_logins = 0
        self.count_lock = threading.Lock()

    def fault(self, name):
        return self.sim.fault(name)

    def authorised(self, headers, channel_token=None):
        token = headers.get("x-auth-token")
        if token and (self.sessions.is_live(token) or (channel_token and token == channel_token)):
            return True
        auth = headers.get("authorization", "")
        if auth.startswith("Basic "):
            try:
                user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
            except ValueError:
                return False
            return self.accounts().get(user) == password
        return False

    def accounts(self):
        return self.sim.control.get("accounts", {"admin": "password"})

    def root(self):
        c = self.sim.control
        if "redfish_root" in c:
            return c["redfish_root"]
        prodgen = c.get("prodgen", "Vyr %d" % int(c.get("generation", 7)))
        return {"@odata.id": "/redfish/v1", "Name": "Root Service", "RedfishVersion": "1.11.0",
                "SessionService": {"@odata.id": "/redfish/v1/SessionService"},
                "Oem": {"Cvl": {"Moniker": {"PRODGEN": prodgen}}}}

    def handle(self, method, path, headers, body, host="", channel_token=None):
        """(Response, notes for the log)."""
        notes = {}
        redirect = self.fault("redfish_redirect")
        if redirect:
            if path.startswith("/moved/"):
                path = path[len("/moved"):]
            else:
                where = "/moved" + path
                if redirect == "absolute":
                    where = "https://%s%s" % (host or "vnic", where)
                return Response(308, b"", [("Location", where), ("Content-Length", "0")]), notes
        base = path.split("?", 1)[0].rstrip("/") or "/"
        if base == SESSIONS and method == "POST":
            return self.login(body, host, notes), notes
        if base.startswith(SESSIONS + "/") and method == "DELETE":
            if not self.authorised(headers, channel_token):
                return json_response(401, {"error": "unauthorised"}), notes
            try:
                sid = int(base.rsplit("/", 1)[1])
            except ValueError:
                sid = -1
            notes["deleted"] = self.sessions.delete(sid)
            if not notes["deleted"]:
                return json_response(404, {"error": "no such session"}), notes
            return Response(204), notes
        if base == "/joxwrite" and method == "POST":
            status, data, ctype, found = self.sim.blackbox.https(headers, list(headers), body,
                                                                 self.sessions)
            notes.update(found)
            return Response(status, data, [("Content-Type", ctype)] if ctype else []), notes
        status = self.fault("redfish_status")
        if isinstance(status, int) and not isinstance(status, bool):
            return json_response(status, {"error": {"code": "Base.1.0.GeneralError"}}), notes
        if base == "/redfish/v1":
            if method != "GET":
                return json_response(405, {"error": "method"}), notes
            return json_response(200, self.root()), notes
        if not self.authorised(headers, channel_token):
            return json_response(401, {"error": {"code": "Base.1.0.NoValidSession"}}), notes
        resources = self.sim.control.get("redfish_resources", {})
        if base == SESSIONS and method == "GET":
            return json_response(200, {"Members@odata.count": self.sessions.count()}), notes
        if base in resources:
            return json_response(200, resources[base]), notes
        query = path.split("?", 1)[1] if "?" in path else ""
        app = self.apps.handle(method, base, query, headers, body, self.fault, notes)
        if app is not None:
            status, doc, extra = app
            if doc is None:
                return Response(status, b"", extra), notes
            return json_response(status, doc, extra), notes
        return json_response(404, {"error": "not found"}), notes

    def login(self, body, host, notes):
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        if not isinstance(doc, dict):
            notes["login"] = "bad body"
            return json_response(400, {"error": "malformed"})
        if "HostAppId" in doc and "UserName" not in doc:
            status, made, error = self.apps.login(doc, self.sessions, self.fault, notes)
            if made is None:
                return json_response(status, error)
            return self.session_answer(made[0], made[1], host)
        user, password = doc.get("UserName"), doc.get("Password")
        if isinstance(password, str):
            secret_registry.register(password, "Redfish login password")
        notes["login_user"] = user
        if not isinstance(user, str) or self.accounts().get(user) != password \
                or self.login_refused():
            notes["login"] = "refused"
            return json_response(401, {"error": {"code": "Base.1.0.NoValidSession"}})
        with self.count_lock:
            self.credential_logins += 1
        token, sid = self.sessions.create()
        notes["login"] = "ok"
        notes["session"] = sid
        return self.session_answer(token, sid, host)

    def login_refused(self):
        if self.fault("redfish_login_refused"):
            return True
        after = self.fault("redfish_login_refused_after")
        if isinstance(after, int) and not isinstance(after, bool):
            with self.count_lock:
                return self.credential_logins >= after
        return False

    def session_answer(self, token, sid, host):
        where = "%s/%d" % (SESSIONS, sid)
        if self.fault("redfish_location") == "absolute":
            where = "https://%s%s" % (host or "vnic", where)
        headers = [("Location", where)]
        if not self.fault("redfish_no_token"):
            headers.append(("X-Auth-Token", token))
        return json_response(201, {"@odata.id": "%s/%d" % (SESSIONS, sid), "Id": str(sid)}, headers)

    def serialize(self, response, keep_alive):
        """The answer as HTTP/1.1 text, with the body faults applied; (bytes,
        close afterwards)."""
        if self.fault("redfish_no_headers"):
            return b"HTTP/1.1 %d %s\r\n\r\n" % (response.status, response.reason.encode()), True
        body = response.body
        headers = [(k, v) for k, v in response.headers if k.lower() != "content-length"]
        if self.fault("redfish_non_json") and body:
            body = b"<html><body>not json</body></html>"
            headers = [(k, v) for k, v in headers if k.lower() != "content-type"]
            headers.append(("Content-Type", "text/html"))
        close = not keep_alive or bool(self.fault("redfish_close"))
        headers.append(("Connection", "close" if close else "Keep-Alive"))
        long_header = self.fault("redfish_long_header")
        if isinstance(long_header, int) and not isinstance(long_header, bool):
            headers.append(("X-Long", "a" * max(0, long_header - 8)))
        chunked = self.fault("redfish_chunked") or self.fault("redfish_cut_chunk")
        payload = body
        if chunked:
            size = 7 if chunked is True else int(chunked)
            headers.append(("Transfer-Encoding", "chunked"))
            parts = [body[i:i + size] for i in range(0, len(body), size)]
            payload = b""
            for i, part in enumerate(parts):
                payload += b"%x\r\n" % len(part)
                if self.fault("redfish_cut_chunk") and i == len(parts) // 2:
                    payload += part[:len(part) // 2]
                    return self._head(response, headers) + payload, True
                payload += part + b"\r\n"
            payload += b"0\r\n\r\n"
        else:
            length = len(body)
            huge = self.fault("redfish_huge_length")
            if huge:
                length = (17 << 20) if huge is True else int(huge)
            elif self.fault("redfish_cut_body"):
                length += 10
                close = True
            headers.append(("Content-Length", str(length)))
        return self._head(response, headers) + payload, close

    @staticmethod
    def _head(response, headers):
        out = b"HTTP/1.1 %d %s\r\n" % (response.status, response.reason.encode())
        for k, v in headers:
            out += ("%s: %s\r\n" % (k, v)).encode("latin-1")
        return out + b"\r\n"


def parse_head(lines):
    """(method, path, version, headers dict) from the request's head lines."""
    method, path, version = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, path, version.strip(), headers


def read_request(rfile):
    """(method, path, version, headers, body) or None at the end of the stream."""
    lines = []
    while True:
        line = rfile.readline(MAX_HEADER_LINE)
        if not line:
            return None
        line = line.rstrip(b"\r\n").decode("latin-1")
        if not line:
            if lines:
                break
            continue
        lines.append(line)
    method, path, version, headers = parse_head(lines)
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int(rfile.readline(MAX_HEADER_LINE).strip().split(b";")[0], 16)
            if size == 0:
                rfile.readline(MAX_HEADER_LINE)
                break
            body += rfile.read(size)
            rfile.readline(MAX_HEADER_LINE)
    else:
        n = int(headers.get("content-length", "0") or 0)
        body = rfile.read(min(n, MAX_BODY)) if n else b""
    return method, path, version, headers, body


def parse_request_bytes(data):
    """The BLOB tunnel's request text: (method, path, headers, body) or None."""
    head, sep, body = bytes(data).partition(b"\r\n\r\n")
    if not sep:
        return None
    try:
        method, path, _, headers = parse_head(head.decode("latin-1").split("\r\n"))
    except ValueError:
        return None
    n = headers.get("content-length")
    if n is not None and n.isdigit():
        body = body[:int(n)]
    return method, path, headers, body


class Connection:
    def __init__(self, server, cid, peer, local):
        self.server = server
        self.id = cid
        self.peer = peer
        self.local = local
        self.sni = None
        self.rfile = None

    def record(self, **fields):
        self.server.sim.record(iface="redfish", conn=self.id, **fields)


class RedfishServer:
    def __init__(self, sim):
        self.sim = sim
        self.sessions = Sessions(sim.state_dir)
        self.model = Model(sim, self.sessions)
        self.cert, self.key = make_certificate(sim.state_dir)
        self.listeners = {}
        self.ids = itertools.count(1)
        self.running = True

    def context(self, conn):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)

        def sni(_sock, name, _ctx):
            conn.sni = name
        ctx.sni_callback = sni
        return ctx

    def wanted(self):
        c = self.sim.control
        if int(c.get("generation", 0)) < 7 and not c.get("redfish"):
            return []   # older BMCs have no vNIC
        out = [(BMC_VNIC_ADDRESS, BMC_VNIC_PORT)] if c.get("redfish_vnic", True) else []
        for entry in self.sim.control.get("redfish_listen", []):
            out.append((str(entry[0]), int(entry[1])))
        return out

    def reconcile(self):
        """Opens the listeners control asks for; the vNIC's closes when it is
        switched off (the others stay open)."""
        wanted = self.wanted()
        vnic = (BMC_VNIC_ADDRESS, BMC_VNIC_PORT)
        switched_off = self.sim.control.get("redfish_vnic", True) is False
        if switched_off and self.listeners.get(vnic) is not None:
            sock = self.listeners.pop(vnic)
            # Wakes the accept loop; a plain close leaves it listening.
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
            self.sim.record(iface="redfish", event="listener_closed", address=list(vnic))
        for address in wanted:
            if address in self.listeners:
                continue
            family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                sock.bind(address)
            except OSError as e:
                self.sim.record(iface="redfish", event="listen_failed", address=list(address),
                                error=str(e))
                sock.close()
                self.listeners[address] = None
                continue
            sock.listen(64)
            self.listeners[address] = sock
            threading.Thread(target=self.accept_loop, args=(sock,), daemon=True).start()

    def accept_loop(self, sock):
        while self.running:
            try:
                raw, peer = sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(raw, peer), daemon=True).start()

    def serve(self, raw, peer):
        conn = Connection(self, next(self.ids), list(peer[:2]), list(raw.getsockname()[:2]))
        conn.record(event="connect", peer=conn.peer, local=conn.local)
        try:
            raw.settimeout(IDLE_TIMEOUT)
            try:
                first = raw.recv(1, socket.MSG_PEEK)
            except OSError:
                first = b""
            if not first:
                conn.record(event="probe")
                return
            try:
                tls = self.context(conn).wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError) as e:
                conn.record(event="tls_failed", sni=conn.sni, error=str(e))
                return
            conn.record(event="tls", sni=conn.sni, version=tls.version(), cipher=tls.cipher()[0])
            try:
                self.serve_http(tls, conn)
            finally:
                # The reader holds the socket open until it is closed too.
                if conn.rfile is not None:
                    conn.rfile.close()
                try:
                    tls.close()
                except OSError:
                    pass
        except Exception as e:  # the simulator keeps serving whatever one connection does
            conn.record(event="error", error=repr(e))
        finally:
            try:
                raw.close()
            except OSError:
                pass
            conn.record(event="closed")

    def serve_http(self, tls, conn):
        conn.rfile = tls.makefile("rb")
        while self.running:
            try:
                req = read_request(conn.rfile)
            except (OSError, ValueError) as e:
                conn.record(event="read_failed", error=str(e))
                return
            if req is None:
                return
            method, path, version, headers, body = req
            with self.sim.lock:
                self.sim.reload_control()
            if (method == "GET" and path == "/wss/zav"
                    and headers.get("upgrade", "").lower() == "websocket"):
                conn.record(event="upgrade", path=path, headers=hidden_headers(headers))
                ws = self.websocket_module()
                if ws is not None:
                    ws.serve(tls, headers, self.sim, conn)
                    return
                tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            response, notes = self.model.handle(method, path, headers, body,
                                                host=headers.get("host", ""))
            conn.record(event="request", method=method, path=path, version=version,
                        headers=hidden_headers(headers), body=hidden_body(body) if body else None,
                        status=response.status, **notes)
            if self.sim.fault("redfish_silence"):
                while conn.rfile.read(1):
                    pass
                return
            keep = headers.get("connection", "").lower() != "close" and version == "HTTP/1.1"
            data, close = self.model.serialize(response, keep)
            tls.sendall(data)
            if close:
                return

    @staticmethod
    def websocket_module():
        try:
            import websocket  # beside this file, when that work is there
        except ImportError:
            return None
        return websocket if hasattr(websocket, "serve") else None

    def tunnel(self, request, channel_token):
        """An HTTP/1.1 request text through the BLOB tunnel -> answer text."""
        parsed = parse_request_bytes(request)
        if parsed is None:
            self.sim.record(iface="redfish_blob", event="bad_request", length=len(request))
            return b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"
        method, path, headers, body = parsed
        response, notes = self.model.handle(method, path, headers, body, host=headers.get("host", ""),
                                            channel_token=channel_token)
        token = headers.get("x-auth-token")
        self.sim.record(iface="redfish_blob", event="request", method=method, path=path,
                        headers=hidden_headers(headers), body=hidden_body(body) if body else None,
                        channel_token=bool(token) and token == channel_token,
                        status=response.status, **notes)
        data, _ = self.model.serialize(response, True)
        return data

    def stop(self):
        self.running = False
        for sock in self.listeners.values():
            if sock is not None:
                sock.close()


if __name__ == "__main__":
    sys.exit("run bmcsim.py")
