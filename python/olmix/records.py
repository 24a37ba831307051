# SPDX-License-Identifier: MIT
"""The records of olmix.h as plain Python values: tags as one-character
strings, texts as str (one byte per character, Latin-1), numbers as int."""

from __future__ import annotations

from dataclasses import dataclass
from typing import NamedTuple, Tuple


class ObjectRef(NamedTuple):
    """One list entry: which item (ref1, ref2) and how many values from it.
    Any (ref1, ref2, itemCount) tuple of three 16-bit numbers serves as well."""
    ref1: int
    ref2: int
    itemCount: int = 1


@dataclass(frozen=True)
class TaggedValue:
    """A value with the axis or quantity letter that it belongs to."""
    tag: str
    value: int


@dataclass(frozen=True)
class TaggedTriple:
    """A position triple with its axis letter."""
    tag: str
    value1: int
    value2: int
    value3: int


@dataclass(frozen=True)
class CurrentLineRecord:
    """The current line: a 32-bit value and two words."""
    value1: int
    word1: int
    word2: int


@dataclass(frozen=True)
class ProgramLoopEntry:
    """One program loop entry."""
    byte1: int
    byte2: int


@dataclass(frozen=True)
class ProgramTreeEntry:
    """One program tree entry with its eight values."""
    value1: int
    word1: int
    byte1: int
    values: Tuple[int, ...]


@dataclass(frozen=True)
class FunctionGEntry:
    """One active G function."""
    value1: int
    value2: int
    byte1: int


@dataclass(frozen=True)
class FunctionMEntry:
    """One active M function."""
    value1: int
    value2: int
    word1: int
    word2: int


@dataclass(frozen=True)
class CurrentBlockRecord:
    """The current block: two fields and its text."""
    word1: int
    byte1: int
    text: str


@dataclass(frozen=True)
class DuplAxesRecord:
    """One duplicated-axes record."""
    byte1: int
    byte2: int
    value1: int
    value2: int
    value3: int

