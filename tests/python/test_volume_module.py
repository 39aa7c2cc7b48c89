"""The volume bindings as modules see them: registration order, one set of objects shared by
`_volume_native` and `vireocompute._native`, class flags, text signatures and docstrings."""

from __future__ import annotations

import inspect
import weakref

import pytest

import _volume_native as vn
import vireocompute._native as native

VOLUME_NAMES = ["VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
                "configure_volume_client_logging"]
CLASS_NAMES = ["VolumeNativeClient", "StagedFiles", "PreparedFiles"]


def public_names(module) -> list:
    return [name for name in vars(module) if not name.startswith("__")]


def test_volume_module_holds_exactly_the_volume_bindings_in_order():
    assert public_names(vn) == VOLUME_NAMES
    assert vn.__name__ == "_volume_native"


def test_native_module_registers_the_volume_bindings_last():
    assert public_names(native)[-len(VOLUME_NAMES):] == VOLUME_NAMES


@pytest.mark.parametrize("name", VOLUME_NAMES)
def test_both_modules_expose_the_same_object(name):
    assert getattr(native, name) is getattr(vn, name)


def test_volume_rpc_error_type():
    error = vn.VolumeRpcError
    assert error.__bases__ == (RuntimeError,)
    assert (error.__module__, error.__qualname__) == ("_volume_native", "VolumeRpcError")
    assert error.__doc__ == "Raised on a volume RPC failure. `e.args == (code, message)`."


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_live_in_the_remote_call_native_namespace(name):
    cls = getattr(vn, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("vireocompute._remote_call_native", name, name)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(vn, name),), {})


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_have_no_instance_dict_or_weakrefs(name):
    cls = getattr(vn, name)
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0


@pytest.mark.parametrize("make", [lambda: vn.VolumeNativeClient("http://127.0.0.1:9", "t"), vn.StagedFiles],
                         ids=["VolumeNativeClient", "StagedFiles"])
def test_instances_refuse_attributes_and_weak_references(make):
    obj = make()
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


def test_class_attributes_cannot_be_replaced():
    # The types are shared by two modules; one importer must not be able to change them for both.
    with pytest.raises(TypeError):
        vn.VolumeNativeClient.get_volume = None


def test_prepared_files_cannot_be_constructed_from_python():
    with pytest.raises(TypeError, match="cannot create"):
        vn.PreparedFiles()


def test_staged_files_constructor_takes_no_arguments():
    assert type(vn.StagedFiles()) is vn.StagedFiles
    with pytest.raises(TypeError, match=r"StagedFiles\(\) takes 0 positional arguments but 1 was given"):
        vn.StagedFiles(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        vn.StagedFiles(x=1)
    for call in (lambda: vn.StagedFiles(**{"\ud800": 1}), lambda: vn.StagedFiles().extend(**{"\ud800": 1})):
        with pytest.raises(TypeError, match="unexpected keyword argument"):
            call()


def test_client_constructor_signature_and_docstring():
    assert vn.VolumeNativeClient.__text_signature__ == (
        "(endpoint, token, env_id=None, commit_author=None, extra_headers=None, vireo_server=None, "
        "token_refresher=None)")
    assert str(inspect.signature(vn.VolumeNativeClient)) == (
        "(endpoint, token, env_id=None, commit_author=None, extra_headers=None, vireo_server=None, "
        "token_refresher=None)")
    doc = vn.VolumeNativeClient.__doc__
    assert "client" in doc and "share one asynchronous runtime" in doc


# (method, signature, docstring or None)
METHODS = [
    ("create_volume", "(name, volume_type=None)", None),
    ("delete_volume", "(name)", None),
    ("get_volume", "(name, version_id=None, ref_name=None)", None),
    ("list_volumes", "(limit=None, cursor=None, name_prefix=None, volume_kind=None)", None),
    ("list_volume_versions", "(name, limit=None, cursor=None, ref_name=None)", None),
    ("create_ref", "(volume, name, from_version_id)", "Fork: create `name` at `from_version_id`."),
    ("delete_ref", "(volume, name)", "Delete the ref `name`. Versions stay; only the pointer is dropped."),
    ("list_refs", "(volume)", "List all refs (forks) of `volume`."),
    ("list_files", "(volume, path=None, version_id=None, ref_name=None, limit=None, cursor=None)", None),
    ("get_commit_status", "(volume, commit_id)", None),
]


@pytest.mark.parametrize("name,signature,doc", METHODS, ids=[m[0] for m in METHODS])
def test_catalogue_method_signatures_and_docstrings(name, signature, doc):
    signature = signature[:-1] + (", " if signature != "()" else "") + "*, timeout=None)"  # the deadline
    method = getattr(vn.VolumeNativeClient, name)
    assert str(inspect.signature(method)) == "(self, /, " + signature[1:]
    # Written like the other classes of the extension: "$self" first, no explicit "/".
    assert method.__text_signature__ == "($self, " + signature[1:]
    bound = getattr(vn.VolumeNativeClient("http://127.0.0.1:9", "t"), name)
    assert str(inspect.signature(bound)) == signature
    assert method.__doc__ == doc


def test_configure_logging_signature_and_docstring():
    fn = vn.configure_volume_client_logging
    assert str(inspect.signature(fn)) == "(level='info', logger_name='vireo.volume.client')"
    assert fn.__text_signature__ == '(level="info", logger_name="vireo.volume.client")'
    doc = fn.__doc__
    assert "logging" in doc and "True" in doc and "False" in doc


def test_client_methods_take_keyword_arguments_and_report_bad_ones():
    client = vn.VolumeNativeClient("http://127.0.0.1:9", "t")
    with pytest.raises(TypeError, match=r"get_volume\(\) got an unexpected keyword argument 'version'"):
        client.get_volume("v", version=1)
    with pytest.raises(TypeError, match=r"list_refs\(\) missing 1 required positional argument: 'volume'"):
        client.list_refs()
    with pytest.raises(TypeError, match=r"delete_ref\(\) takes 2 positional arguments but 3 were given"):
        client.delete_ref("v", "r", "x")
