"""TLS: the server is verified against the trusted roots, which honour SSL_CERT_FILE and SSL_CERT_DIR."""

from __future__ import annotations

import datetime
import ipaddress

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import vireocompute._native as native
from remote_call_peer import AuthPeer, RemoteCallPeer


def self_signed(names: list[str], ips: list[str]) -> tuple[bytes, bytes]:
    """A self-signed certificate (usable as its own trust anchor) and its key, as PEM."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
    return key_pem, cert.public_bytes(serialization.Encoding.PEM)


@pytest.fixture(scope="module")
def credentials():
    return self_signed(["localhost"], ["127.0.0.1"])


@pytest.fixture
def tls_peer(credentials):
    server = RemoteCallPeer(tls=credentials)
    server.start()
    yield server
    server.stop()


@pytest.fixture
def roots(tmp_path, monkeypatch, credentials):
    """Points SSL_CERT_FILE / SSL_CERT_DIR at files holding the test certificate (or another)."""
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)

    def trust(kind: str, cert: bytes | None = None):
        cert = credentials[1] if cert is None else cert
        if kind == "file":
            path = tmp_path / "roots.pem"
            path.write_bytes(cert)
            monkeypatch.setenv("SSL_CERT_FILE", str(path))
        else:
            directory = tmp_path / "certs"
            directory.mkdir(exist_ok=True)
            (directory / "test.pem").write_bytes(cert)
            monkeypatch.setenv("SSL_CERT_DIR", str(directory))

    return trust


@pytest.mark.parametrize("kind", ["file", "dir"])
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_trusted_self_signed_server(tls_peer, roots, kind, host):
    roots(kind)
    client = native.RemoteCallClient(f"https://{host}:{tls_peer.port}")
    assert client.call_ipc("f", b"secure") == [b"secure"]
    # Without a scheme, TLS is the default.
    assert native.RemoteCallClient(f"{host}:{tls_peer.port}").call_ipc("f", b"2") == [b"2"]


def test_untrusted_server_is_refused(tls_peer, roots):
    with pytest.raises(native.RemoteCallTransportError):
        native.RemoteCallClient(f"https://127.0.0.1:{tls_peer.port}")  # system roots only
    roots("file", self_signed(["localhost"], ["127.0.0.1"])[1])  # a different certificate
    with pytest.raises(native.RemoteCallTransportError):
        native.RemoteCallClient(f"https://127.0.0.1:{tls_peer.port}")


def test_server_name_must_match_the_certificate(roots):
    other = self_signed(["other.example"], [])
    server = RemoteCallPeer(tls=other)
    server.start()
    try:
        roots("file", other[1])
        with pytest.raises(native.RemoteCallTransportError):
            native.RemoteCallClient(f"https://127.0.0.1:{server.port}")
    finally:
        server.stop()


def test_unreadable_cert_file_is_a_transport_error(tls_peer, monkeypatch, tmp_path):
    monkeypatch.setenv("SSL_CERT_FILE", str(tmp_path / "missing.pem"))
    with pytest.raises(native.RemoteCallTransportError) as info:
        native.RemoteCallClient(f"https://127.0.0.1:{tls_peer.port}")
    assert "SSL_CERT_FILE" in str(info.value)


def test_auth_service_over_tls(credentials, roots):
    peer = RemoteCallPeer()
    auth = AuthPeer(tls=credentials)
    peer.start()
    auth.start()
    try:
        roots("file")
        client = native.RemoteCallClient(peer.endpoint, auth_endpoint=f"https://localhost:{auth.port}",
                                         exchange_token="t")
        client.enqueue("f", b"")
        assert peer.of("EnqueueRemoteCall")[0].metadata["authorization"] == "Bearer work-1"
        # Only the exact scheme https selects TLS for the auth service.
        with pytest.raises(RuntimeError, match="^service auth error: "):
            native.RemoteCallClient(peer.endpoint, auth_endpoint=f"http://localhost:{auth.port}", exchange_token="t")
    finally:
        peer.stop()
        auth.stop()


HANDSHAKE_WITH_A_PLAINTEXT_PEER = r"""
import sys
import vireocompute._native as native
try:
    native.RemoteCallClient(sys.argv[1], use_tls=True)
except native.RemoteCallTransportError:
    print("raised", flush=True)
"""


@pytest.mark.parametrize("environment,gRPC_lines_expected", [
    ({}, False),                            # gRPC's own lines stay out of the program's output
    ({"GRPC_VERBOSITY": "ERROR"}, True),    # unless asked for
    ({"GRPC_TRACE": "handshaker"}, True),
])
def test_grpc_core_log_lines_are_quiet_unless_asked_for(environment, gRPC_lines_expected):
    import os
    import subprocess
    import sys
    from child_python import child_env
    peer = RemoteCallPeer()
    peer.start()
    try:
        env = {k: v for k, v in child_env().items() if k not in ("GRPC_VERBOSITY", "GRPC_TRACE")}
        done = subprocess.run([sys.executable, "-c", HANDSHAKE_WITH_A_PLAINTEXT_PEER, f"127.0.0.1:{peer.port}"],
                              capture_output=True, text=True, timeout=60, env={**env, **environment})
    finally:
        peer.stop()
    assert done.stdout == "raised\n", done.stderr
    assert ("ssl_transport_security" in done.stderr) == gRPC_lines_expected, done.stderr
