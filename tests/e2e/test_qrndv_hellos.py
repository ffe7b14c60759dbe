"""qrndv and the BMC's refused hellos: the counter file, the limit that stops
the agent daemon, and an accepted hello that clears the count."""

import os

from zavlib import SHUTDOWN_MARKER, Zavdv, wait_until

from qrndvlib import (  # noqa: F401  (fixtures are found by name)
    ALERT, COUNTER, FakeAgent, LOG_ALERT, LOG_ERR, bmc, bmc_snmpd, link, open_pdu,
    opened_agent, qrndv, trapd)


def test_refused_hellos_past_the_limit_stop_the_agent(qrndv, link):
    link.set(faults={"link_hello": "refuse"})
    for n in range(1, 9):
        agent = FakeAgent()
        agent.send(open_pdu())
        assert agent.closed(), n
        agent.close()
        line = qrndv.wait_line(f"No response from Vyr for Hello. [{n}]")[-1]
        assert line["severity"] == LOG_ERR
        wait_until(lambda: open(COUNTER).read() == f"{n} \n", 5, "counter file")
    # The agent daemon's own connection is the one past the limit.
    agent = Zavdv(binary="zavdv").start()
    try:
        assert qrndv.proc.wait(20) == 0
        alerts = qrndv.lines(ALERT)
        assert sorted(l["severity"] for l in alerts) == [LOG_ALERT, LOG_ERR]
        assert os.path.exists(SHUTDOWN_MARKER)
        text = open(COUNTER).read()
        assert text.startswith("8 \n") and text.endswith(ALERT) and text.count("\n") == 3
        assert agent.wait(30) == 0
    finally:
        agent.stop()


def test_accepted_hello_clears_the_counter(qrndv, link):
    link.set(faults={"link_hello": "refuse"})
    agent = FakeAgent()
    agent.send(open_pdu())
    assert agent.closed()
    wait_until(lambda: open(COUNTER).read() == "1 \n", 5, "counter 1")
    link.set(faults={})
    agent, _ = opened_agent(qrndv)
    wait_until(lambda: open(COUNTER).read() == "0 \n", 5, "counter cleared")
    agent.close()
