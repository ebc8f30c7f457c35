#!/usr/bin/python3
"""A real SMTP server (aiosmtpd) on 127.0.0.1 for the agent's notification tests.

Usage: fake_smtp.py LOGFILE OPTIONS_JSON
Prints the chosen port on the first line of standard output. OPTIONS_JSON:
  "tls": "none" (no STARTTLS), "starttls" (offered), "require-starttls" (offered and required
         before MAIL) or "implicit" (TLS from the first byte)
  "cert", "key": PEM files for every TLS mode
  "user", "password": when set, AUTH is required and only these credentials pass
  "auth_plain_ok": also offer AUTH on a connection without TLS
  "fail_first": N answers the first N DATA commands with 451 (a temporary failure)
Every connection, AUTH attempt and delivered message is appended to LOGFILE as one JSON line:
  {"event": "connect"}
  {"event": "auth", "mechanism", "login", "password", "tls"}
  {"event": "message", "mail_from", "rcpt_tos", "data" (latin-1), "tls", "login",
   "headers": [[name, value]...], "html" (decoded text body)}
"""
import asyncio
import ctypes
import email
import email.policy
import json
import logging
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

# Die with the test program, even when it crashes before stopping us.
ctypes.CDLL("libc.so.6").prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
warnings.simplefilter("ignore")
logging.disable(logging.CRITICAL)  # the library's own chatter is not part of the test
log_path, opts = sys.argv[1], json.loads(sys.argv[2])
mode = opts.get("tls", "none")
state = {"data_calls": 0}


def record(entry):
    with open(log_path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def over_tls(server):
    return server.transport is not None and server.transport.get_extra_info("ssl_object") is not None


class Handler:
    async def handle_DATA(self, server, session, envelope):
        state["data_calls"] += 1
        if state["data_calls"] <= opts.get("fail_first", 0):
            return "451 4.3.0 try again later"
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.compat32)
        payload = msg.get_payload(decode=True) or b""
        auth = session.auth_data
        record({"event": "message", "mail_from": envelope.mail_from,
                "rcpt_tos": list(envelope.rcpt_tos), "data": raw.decode("latin-1"),
                "tls": over_tls(server),
                "login": auth.login.decode() if isinstance(auth, LoginPassword) else None,
                "headers": [[k, v] for k, v in msg.items()],
                "html": payload.decode("utf-8", "replace")})
        return "250 OK"


def authenticator(server, session, envelope, mechanism, auth_data):
    entry = {"event": "auth", "mechanism": mechanism, "tls": over_tls(server)}
    if isinstance(auth_data, LoginPassword):
        entry["login"] = auth_data.login.decode()
        entry["password"] = auth_data.password.decode()
    record(entry)
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == opts.get("user")
          and auth_data.password.decode() == opts.get("password"))
    return AuthResult(success=ok, auth_data=auth_data if ok else None)


class Recording(SMTP):
    def connection_made(self, transport):
        if self.transport is None:  # not the STARTTLS upgrade of a running session
            record({"event": "connect"})
        super().connection_made(transport)


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts["cert"], opts["key"])
    return ctx


def factory():
    kwargs = {"hostname": "mail.test", "enable_SMTPUTF8": True}
    if mode in ("starttls", "require-starttls"):
        kwargs["tls_context"] = tls_context()
        kwargs["require_starttls"] = mode == "require-starttls"
    if opts.get("user"):
        kwargs["authenticator"] = authenticator
        kwargs["auth_required"] = True
    # aiosmtpd only knows about STARTTLS: on an implicit-TLS connection it must offer AUTH too.
    kwargs["auth_require_tls"] = not (opts.get("auth_plain_ok", False) or mode == "implicit")
    return Recording(Handler(), **kwargs)


async def main():
    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        factory, "127.0.0.1", 0, ssl=tls_context() if mode == "implicit" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
