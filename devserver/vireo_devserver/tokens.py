"""Credentials of the platform: exchange tokens, working tokens and volume bearer tokens.

Working tokens are random strings issued by the auth service for an exchange token; they expire
after the configured lifetime and live only in memory (a restart forgets them, as a real token
service would after a key rotation).
"""

from __future__ import annotations

import hmac
import secrets
import threading
import time


class TokenAuthority:
    def __init__(self, exchange_tokens: list[str], working_token_lifetime_s: float,
                 volume_tokens: list[str], clock=time.time) -> None:
        self._lock = threading.Lock()
        self._clock = clock
        self.exchange_tokens = list(exchange_tokens)
        self.working_token_lifetime_s = working_token_lifetime_s
        self.volume_tokens = list(volume_tokens)
        self._working: dict[str, float] = {}  # token -> expiry (Unix seconds)

    @staticmethod
    def _contains(candidates: list[str], token: str) -> bool:
        found = False
        for c in candidates:  # compare against all, in constant time per candidate
            found |= hmac.compare_digest(c.encode(), token.encode())
        return found

    def is_exchange_token(self, token: str) -> bool:
        with self._lock:
            return bool(token) and self._contains(self.exchange_tokens, token)

    def issue_working_token(self) -> tuple[str, float]:
        token = "wt-" + secrets.token_urlsafe(24)
        with self._lock:
            now = self._clock()
            expires = now + self.working_token_lifetime_s
            self._working = {t: e for t, e in self._working.items() if e > now}
            self._working[token] = expires
        return token, expires

    def is_working_token(self, token: str) -> bool:
        with self._lock:
            expires = self._working.get(token)
            return expires is not None and expires > self._clock()

    def revoke_working_tokens(self) -> None:
        with self._lock:
            self._working.clear()

    def is_volume_token(self, token: str) -> bool:
        """Any non-empty token when no volume tokens are configured."""
        if not token:
            return False
        with self._lock:
            if not self.volume_tokens:
                return True
            if self._contains(self.volume_tokens, token):
                return True
        return self.is_working_token(token)


def bearer_token(value: str | None) -> str | None:
    """The token of an "authorization: Bearer <token>" value, or None."""
    if not value:
        return None
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "bearer":
        return None
    token = token.strip()
    return token or None
