"""qrndv's relay child: AgentX framing in both directions, the receive path's
faults from the BMC, the takeover by a new connection and the root-only peers."""

import os
import subprocess
import time

from zavlib import MASTER_SOCKET, wait_until
from testbed.agentx import pdu as agentx
from testbed.bmcsim import bmclink

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    FakeAgent, bmc, bmc_snmpd, encode, host_packets, link, open_pdu, opened_agent, ping,
    qrndv, trapd)


def test_pdus_together_split_oversized_and_close(qrndv, link):
    agent = FakeAgent()
    # The Open in two pieces, 20 ms apart.
    first = open_pdu(1)
    agent.send(first[:9])
    time.sleep(0.02)
    agent.send(first[9:])
    got = agent.receive(1)
    assert [p.type for p in got] == [agentx.PduType.RESPONSE]
    session = got[0].session_id

    # Two PDUs in one write.
    agent.send(ping(session, 2) + ping(session, 3))
    got = agent.receive(3)
    assert [p.packet_id for p in got[1:]] == [2, 3]

    # 5000 bytes of PDU whose payload is made of PDU headers, then a Ping:
    # the big one is dropped whole and the Ping still gets through.
    fake = ping(session, 66)
    payload = (fake * (4980 // len(fake) + 1))[:4980]
    big = bytes([1, agentx.PduType.NOTIFY, 0, 0]) + session.to_bytes(4, "little") + \
        bytes(4) + (5).to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload
    agent.send(big + ping(session, 4))
    got = agent.receive(4)
    assert [p.packet_id for p in got[3:]] == [4]
    time.sleep(0.3)
    assert agent.receive(5, timeout=0.5)[4:] == []
    sent_ids = [bytes.fromhex(p["data"])[16 + 12] for p in host_packets(link, command=0x0094)]
    assert 66 not in sent_ids and 5 not in sent_ids

    # Close: the BMC gets it as 0x0094, the agent a Response, then goodbye.
    agent.send(encode(agentx.Close(), 7, session))
    assert agent.closed()
    assert agent.got[-1].type == agentx.PduType.RESPONSE
    assert agent.got[-1].packet_id == 7
    closes = [p for p in host_packets(link, command=0x0094) if p["pdu_type"] == 2]
    assert len(closes) == 1
    wait_until(lambda: host_packets(link, command=0x0093, subtype=2), 5, "goodbye")


def test_receive_path_faults_from_the_bmc(qrndv, link):
    agent, session = opened_agent(qrndv)
    state = link.state_dir
    good = encode(agentx.Response(), 40, session)
    for kind in ("runt", "pdu_too_long", "pktsize_over"):
        bmclink.push(state, kind=kind, pdu=encode(agentx.Response(), 41, session).hex())
    bmclink.push(state, kind="agentx", pdu=good.hex(), command=0x0777)  # unknown command
    got = agent.receive(2, timeout=3)
    assert [p.packet_id for p in got[1:]] == [40]
    qrndv.wait_line("bmc_recv(): agentx_resp_len 4081 > expected: size=4080, rc=4096")
    qrndv.wait_line("bmc_recv ERROR: pktsize [")
    agent.close()




def test_pdus_from_the_bmc_whose_header_disagrees_are_dropped(qrndv, link):
    agent, session = opened_agent(qrndv)
    dropped = len(qrndv.lines("proxy_bmc(): AgentX PDU of"))
    longer = bytearray(encode(agentx.Response(), 41, session))
    longer[16] += 4  # claims 4 bytes it does not carry
    shorter = encode(agentx.Response(), 42, session) + bytes(4)
    for bad in (bytes(longer), shorter, bytes(8)):
        bmclink.push(link.state_dir, kind="agentx", pdu=bad.hex())
    bmclink.push(link.state_dir, kind="agentx", pdu=encode(agentx.Response(), 43, session).hex())
    got = agent.receive(2, timeout=3)
    assert [p.packet_id for p in got[1:]] == [43]
    qrndv.wait_line("proxy_bmc(): AgentX PDU of", count=dropped + 3)
    # The stream is still in step: the next PDU arrives whole.
    agent.send(ping(session, 44))
    assert [p.packet_id for p in agent.receive(3)[2:]] == [44]
    agent.close()


def test_new_connection_replaces_the_relay_child(qrndv, link):
    old, _ = opened_agent(qrndv)
    t0 = time.monotonic()
    new, _ = opened_agent(qrndv)
    assert old.closed(timeout=5)
    assert time.monotonic() - t0 < 4.5
    agent_pings = new.got
    new.send(ping(agent_pings[0].session_id, 9))
    assert new.receive(2)[1].packet_id == 9
    new.close()


def test_peer_not_root_is_refused(qrndv, link):
    os.chmod(os.path.dirname(MASTER_SOCKET), 0o755)
    os.chmod(MASTER_SOCKET, 0o777)
    code = ("import socket,os;os.setgid(65534);os.setuid(65534);"
            "s=socket.socket(socket.AF_UNIX);s.connect(%r);s.settimeout(5);"
            "print(s.recv(10)==b'')" % MASTER_SOCKET)
    out = subprocess.run(["/usr/bin/python3", "-c", code], capture_output=True, text=True,
                         timeout=20)
    assert out.stdout.strip() == "True"
    qrndv.wait_line("qrnd_forward(): refused AgentX connection from uid [65534]")


