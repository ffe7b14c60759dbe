"""AgentX (RFC 2741) codec and a logging tap for the test bed."""
