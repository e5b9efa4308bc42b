"""The type stubs name what the module has, so that editors complete all of it."""

import ast
import inspect
import pathlib

import pytest

import vexa_codegen as vc


def member_name(node):
    if isinstance(node, ast.FunctionDef):
        return node.name
    if isinstance(node, ast.AnnAssign):
        return node.target.id
    if isinstance(node, ast.Assign):
        return node.targets[0].id
    return None


def stub_names(file_name):
    """Every top-level name of a stub file of the package, with the names of each class's members."""
    tree = ast.parse((pathlib.Path(vc.__file__).parent / file_name).read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {member_name(member) for member in node.body}
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = set()
        elif isinstance(node, ast.ImportFrom):  # `from . import onnx as onnx` names a submodule
            names.update((alias.asname, set()) for alias in node.names if alias.asname)
    return names


@pytest.mark.parametrize("module, file_name", [(vc, "__init__.pyi"), (vc.onnx, "onnx.pyi")])
def test_stubs_name_every_public_name_and_member(module, file_name):
    stubs = stub_names(file_name)
    public = {name for name in dir(module) if not name.startswith("_")}
    assert public == set(stubs)
    for name in public:
        bound = getattr(module, name)
        if inspect.isclass(bound) and not issubclass(bound, Exception):
            members = {member for member in vars(bound) if not member.startswith("_")}
            if hasattr(bound, "__members__"):  # an enumeration: its values are members
                members -= {"name", "value"}
            assert members <= stubs[name], name
