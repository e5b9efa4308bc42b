"""Compute graphs imported from ONNX files (type stubs)."""

import os
from typing import Literal, Mapping, Optional, Union, overload

from . import Graph, Precision, VexaError

Source = Union[str, os.PathLike[str]]
PrecisionChoice = Union[Precision, Literal["f16", "f8", "f32"]]

class OnnxImportError(VexaError):
    """An ONNX file could not be imported; the message says why and names the node concerned."""

class HostNode:
    """A node a partition leaves to the host, with the tensors it reads and writes and why."""
    @property
    def name(self) -> str: ...
    @property
    def op_type(self) -> str: ...
    @property
    def inputs(self) -> list[str]: ...
    @property
    def outputs(self) -> list[str]: ...
    @property
    def reason(self) -> str: ...
    def __hash__(self) -> int: ...

class ImportedModel:
    """What an import gives: the regions the accelerator runs and the nodes left to the host."""
    @property
    def regions(self) -> list[Graph]:
        """In execution order, exactly one unless partitioned; values named by their ONNX names."""
    @property
    def host_nodes(self) -> list[HostNode]:
        """In file order; empty unless partitioned."""
    @property
    def precision(self) -> Precision:
        """The precision every input and weight is to be planned in."""
    @property
    def dims(self) -> dict[str, int]:
        """The extents of the model's symbolic dimensions, by name."""
    @property
    def opset(self) -> int: ...

@overload
def load(path: Source, *, dims: Optional[Mapping[str, int]] = None, precision: PrecisionChoice = "f16",
         partition: Literal[False] = False) -> Graph: ...
@overload
def load(path: Source, *, dims: Optional[Mapping[str, int]] = None, precision: PrecisionChoice = "f16",
         partition: Literal[True]) -> ImportedModel: ...
@overload
def load(path: Source, *, dims: Optional[Mapping[str, int]] = None, precision: PrecisionChoice = "f16",
         partition: bool = False) -> Union[Graph, ImportedModel]:
    """The model's Graph, every value named by its ONNX name; with `partition`, its ImportedModel.

    `dims` gives the symbolic dimensions their extents (1 to 2^32 - 1); `precision` is recorded in the
    ImportedModel. Raises OnnxImportError when the file cannot be imported.
    """

def load_model(path: Source, *, dims: Optional[Mapping[str, int]] = None, precision: PrecisionChoice = "f16",
               partition: bool = False) -> ImportedModel:
    """The model's ImportedModel, partitioned or not; OnnxImportError when it cannot be imported."""
