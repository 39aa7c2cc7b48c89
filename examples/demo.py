"""A tour of the native core: what the module offers, the service-auth context from the
environment, and (as the services land) calls against the local platform."""

from __future__ import annotations

import inspect

import vireocompute._native as native


def show_module() -> None:
    print("vireocompute._native offers:")
    for name, value in vars(native).items():
        if name.startswith("__"):
            continue
        kind = "exception" if isinstance(value, type) and issubclass(value, BaseException) else (
            "class" if isinstance(value, type) else "function")
        try:
            signature = str(inspect.signature(value)) if kind != "exception" else ""
        except (TypeError, ValueError):
            signature = ""
        print(f"  {kind:9} {name}{signature}")


def show_auth_context() -> None:
    try:
        context = native.resolve_service_auth_context()
    except RuntimeError as error:
        print(f"service auth context: incomplete configuration: {error}")
        return
    if context is None:
        print("service auth context: none (VIREO_REMOTE_AUTH_EXCHANGE_TOKEN is not set)")
    else:
        shown = {**context, "exchange_token": "<redacted>"}
        print(f"service auth context: {shown}")


def main() -> None:
    show_module()
    show_auth_context()


if __name__ == "__main__":
    main()
