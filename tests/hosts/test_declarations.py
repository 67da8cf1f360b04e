"""The ready declarations for hosts (Python, C#, VB6/VBA, Delphi) against the
library's own: the names and ordinals of fieldlink.def, the argument and
result types of fieldlink.h. A declaration that drifts from them corrupts a
32-bit host's stack without failing, so each one is held to the header type
by type."""
import ctypes
import os
import re
import shlex
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT
from fieldlink._exports import SIGNATURES

EXAMPLES = os.path.join(ROOT, "examples")


def read(*path):
    with open(os.path.join(*path)) as f:
        return f.read()


def parse_def():
    """name -> (ordinal, stdcall argument bytes)."""
    return {m[1]: (int(m[3]), int(m[2])) for m in
            re.finditer(r"^\s+(\w+)@(\d+)\s+@(\d+)\s*$", read(ROOT, "include", "fieldlink.def"), re.M)}


def argument_types(arguments):
    """The types of a C argument list, with their names and spacing taken
    out: "unsigned short*", "const char*", ..."""
    kinds = []
    for arg in arguments.split(","):
        kind = re.sub(r"\s*\w+\s*$", "", " ".join(arg.split()))  # drop the name
        kinds.append(kind.replace(" *", "*"))
    return kinds


def parse_header():
    """name -> (result type, [argument types])."""
    text = re.sub(r"/\*.*?\*/", "", read(ROOT, "include", "fieldlink.h"), flags=re.S)
    found = {}
    for m in re.finditer(r"^FIELDLINK_API\s+([\w ]+?\*?)\s*FIELDLINK_CALL\s+(\w+)\s*\((.*?)\);",
                         text, re.S | re.M):
        found[m[2]] = (m[1], argument_types(m[3]))
    return found


DEF = parse_def()
HEADER = parse_header()
SLOT_BYTES = {"double": 8}  # every other argument takes one 4-byte slot


# The first fifteen exports, whose ordinals follow their names; later ones
# take the next ordinals, in the order they came.
FIRST_FIFTEEN = ["CalcValue", "ConnectDevice", "CreatePlcDevice", "CreateWrDevice",
                 "DestroyDevice", "Disconnect", "Linearize", "ReadDatas", "ReadState", "ReadVcc",
                 "ReadWeight", "ResponseState", "SendCommands", "UploadData", "WriteParams"]
LATER = ["GetLastDeviceError"]


def test_header_and_def_agree():
    assert sorted(DEF) == sorted(HEADER)
    assert [DEF[n][0] for n in FIRST_FIFTEEN + LATER] == list(range(1, len(DEF) + 1))
    assert sorted(DEF) == sorted(FIRST_FIFTEEN + LATER)
    for name, (result, args) in HEADER.items():
        assert DEF[name][1] == sum(SLOT_BYTES.get(a, 4) for a in args), name


# How each language spells the header's types. Python's are the ctypes types
# themselves.
HOST_TYPES = {
    "python": {
        "DeviceHandle": ctypes.c_void_p, "const char*": ctypes.c_char_p,
        "char*": ctypes.c_char_p, "int": ctypes.c_int,
        "char": ctypes.c_char, "unsigned short": ctypes.c_ushort,
        "unsigned short*": ctypes.POINTER(ctypes.c_ushort), "unsigned int": ctypes.c_uint,
        "const float*": ctypes.POINTER(ctypes.c_float),
        "double*": ctypes.POINTER(ctypes.c_double), "double": ctypes.c_double,
    },
    "csharp": {
        "DeviceHandle": {"IntPtr"}, "const char*": {"string"}, "char*": {"StringBuilder"},
        "int": {"int"}, "char": {"byte"},
        "unsigned short": {"ushort"}, "unsigned short*": {"out ushort", "ref ushort", "ushort[]"},
        "unsigned int": {"uint"}, "const float*": {"float[]"}, "double*": {"double[]"},
        "double": {"double"},
    },
    # VB has no unsigned types: a 16-bit word is an Integer, 32 bits a Long.
    "vb": {
        "DeviceHandle": {"ByVal Long"}, "const char*": {"ByVal String"},
        "char*": {"ByVal String"}, "int": {"ByVal Long"},
        "char": {"ByVal Byte"}, "unsigned short": {"ByVal Integer"},
        "unsigned short*": {"ByRef Integer"}, "unsigned int": {"ByVal Long"},
        "const float*": {"ByRef Single"}, "double*": {"ByRef Double"}, "double": {"ByVal Double"},
    },
    "delphi": {
        "DeviceHandle": {"TDeviceHandle"}, "const char*": {"PAnsiChar"}, "char*": {"PAnsiChar"},
        "int": {"Integer"},
        "char": {"AnsiChar"}, "unsigned short": {"Word"}, "unsigned short*": {"PWord"},
        "unsigned int": {"Cardinal"}, "const float*": {"PSingle"}, "double*": {"PDouble"},
        "double": {"Double"},
    },
}
RESULT_TYPES = {
    "csharp": {"int": "int", "double": "double", "DeviceHandle": "IntPtr"},
    "vb": {"int": "Long", "double": "Double", "DeviceHandle": "Long"},
    "delphi": {"int": "Integer", "double": "Double", "DeviceHandle": "TDeviceHandle"},
}


def check(language, declared):
    """declared: name -> (ordinal or None, result, [argument types])."""
    assert sorted(declared) == sorted(HEADER), language + ": names"
    types = HOST_TYPES[language]
    for name, (ordinal, result, args) in declared.items():
        header_result, header_args = HEADER[name]
        if ordinal is not None:
            assert ordinal == DEF[name][0], "%s: %s ordinal" % (language, name)
        assert result == RESULT_TYPES[language][header_result], "%s: %s result" % (language, name)
        assert len(args) == len(header_args), "%s: %s argument count" % (language, name)
        for i, (arg, c_type) in enumerate(zip(args, header_args)):
            assert arg in types[c_type], "%s: %s argument %d is %r, for %s" % (
                language, name, i + 1, arg, c_type)


def test_python():
    assert list(SIGNATURES) == sorted(DEF, key=lambda n: DEF[n][0])
    types = HOST_TYPES["python"]
    for name, (result, args) in SIGNATURES.items():
        header_result, header_args = HEADER[name]
        assert result is types[header_result], name
        assert args == [types[a] for a in header_args], name


def parse_csharp(text):
    assert re.search(r'const string Library = "fieldlink";', text)
    assert re.search(r"const CallingConvention Cc = CallingConvention\.StdCall;", text)
    declared = {}
    for m in re.finditer(r"\[DllImport\((.*?)\)\]\s*public static extern (\w+) (\w+)\((.*?)\);",
                         text, re.S):
        attributes, result, name, args = m.groups()
        assert re.search(r'\bEntryPoint = "%s"' % name, attributes), name
        assert "CallingConvention = Cc" in attributes, name
        # Marshalling attributes ([In, Out], [Out]) and argument names aside.
        args = re.sub(r"\[(In|Out)\b[^]]*\]\s*", "", " ".join(args.split()))
        kinds = [re.sub(r"\s*\w+$", "", a.strip()) for a in args.split(",")]
        declared[name] = (None, result, kinds)
    return [declared]


def vb_declarations(block):
    declared = {}
    for m in re.finditer(r'Public Declare Function (\w+) Lib "fieldlink\.dll" Alias "(#?)(\w+)" '
                         r"\((.*?)\) As (\w+)", block):
        name, by_ordinal, alias, args, result = m.groups()
        assert by_ordinal or alias == name
        kinds = [re.sub(r"^(ByVal|ByRef) \w+ As (\w+)$", r"\1 \2", a.strip())
                 for a in args.split(",")]
        declared[name] = (int(alias) if by_ordinal else None, result, kinds)
    return declared


def parse_vb(text):
    """The declarations by ordinal, then those by name."""
    # Line continuations joined, the two blocks of the #If taken apart.
    text = re.sub(r" _\n\s*", " ", text)
    by_ordinal, by_name = re.search(r"#If FIELDLINK_BY_ORDINAL Then(.*)#Else(.*)#End If",
                                    text, re.S).groups()
    ordinals = vb_declarations(by_ordinal)
    assert all(o is not None for o, _, _ in ordinals.values())
    return [ordinals, vb_declarations(by_name)]


def parse_delphi(text):
    """Each function bound by name under FIELDLINK_BY_NAME, else by ordinal."""
    declared = {}
    for m in re.finditer(r"function (\w+)\((.*?)\): (\w+);\s*stdcall; external 'fieldlink\.dll' "
                         r"\{\$IFDEF FIELDLINK_BY_NAME\}name '(\w+)'\{\$ELSE\}index (\d+)\{\$ENDIF\};",
                         text, re.S):
        name, params, result, by_name, index = m.groups()
        assert by_name == name, name
        kinds = []
        for group in params.split(";"):  # "c0, c1, c2: Double"
            names, kind = group.split(":")
            kinds += [kind.strip()] * len(names.split(","))
        declared[name] = (int(index), result, kinds)
    return [declared]


DECLARATIONS = [
    # language, file, parser, a 16-bit argument, the same declared 32 bits wide
    ("csharp", ("csharp", "FieldLink.cs"), parse_csharp, "ushort count", "int count"),
    ("vb", ("vb", "FieldLink.bas"), parse_vb, "ByVal count As Integer", "ByVal count As Long"),
    ("delphi", ("delphi", "FieldLink.pas"), parse_delphi, "count: Word", "count: Integer"),
]


@pytest.mark.parametrize("language, path, parse, word, wide", DECLARATIONS,
                         ids=[d[0] for d in DECLARATIONS])
def test_host_declarations(language, path, parse, word, wide):
    text = read(EXAMPLES, *path)
    for declared in parse(text):
        check(language, declared)
    # The check sees a drift: the first count argument (ReadDatas's) made wide.
    assert word in text
    with pytest.raises(AssertionError, match="ReadDatas argument 3"):
        for declared in parse(text.replace(word, wide, 1)):
            check(language, declared)


def parse_man_page(text):
    """The SYNOPSIS of fieldlink(3): one .BI line a function, its quoted
    pieces joined ("int ReadVcc(DeviceHandle " handle ...)."""
    declared = {}
    for line in re.findall(r"^\.BI (.*)$", text, re.M):
        m = re.fullmatch(r"([\w ]+?\*?)\s*(\w+)\((.*)\);", "".join(shlex.split(line)))
        assert m, line
        declared[m[2]] = (m[1], argument_types(m[3]))
    return declared


def test_man_page():
    text = read(ROOT, "docs", "man", "fieldlink.3")
    assert parse_man_page(text) == HEADER
    # The check sees a drift: a count argument made wide.
    drifted = text.replace('", unsigned short " count', '", int " count', 1)
    assert parse_man_page(drifted) != HEADER


@pytest.mark.skipif(not shutil.which("fpc"), reason="Free Pascal is not installed")
@pytest.mark.parametrize("binding", ["index", "name"])
def test_delphi_unit_compiles(tmp_path, binding):
    # Free Pascal compiles the unit (without linking: the DLL is Windows's)
    # both ways it binds.
    argv = ["fpc", "-Mdelphi", "-FU" + str(tmp_path), os.path.join(EXAMPLES, "delphi", "FieldLink.pas")]
    if binding == "name":
        argv.insert(1, "-dFIELDLINK_BY_NAME")
    run = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.skipif(subprocess.run([sys.executable, "-m", "mypy", "--version"],
                                   capture_output=True).returncode != 0,
                    reason="mypy is not installed")
@pytest.mark.parametrize("platform", ["linux", "win32"])
def test_python_package_types(platform):
    # The package's annotations hold under mypy --strict, on both platforms
    # it loads the library on.
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          "--platform", platform, "fieldlink"],
                         cwd=os.path.join(ROOT, "python"), capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


def error_codes_of_header():
    """FIELDLINK_ERROR_... of fieldlink.h: name -> value, TEXT_SIZE among them."""
    return {m[1]: int(m[2]) for m in re.finditer(r"^#define FIELDLINK_ERROR_(\w+) (\d+)\b",
                                                 read(ROOT, "include", "fieldlink.h"), re.M)}


def snake(name):
    """InvalidArgument -> INVALID_ARGUMENT."""
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).upper()


def error_codes_of(language, text):
    if language == "python":
        from fieldlink.errors import ErrorCode
        found = {code.name: int(code.value) for code in ErrorCode}
        found["TEXT_SIZE"] = fieldlink_library_text_size()
        return found
    if language == "csharp":
        block = re.search(r"public static class ErrorCode\s*\{(.*?)\}", text, re.S)[1]
        found = {snake(m[1]): int(m[2]) for m in re.finditer(r"public const int (\w+) = (\d+);", block)}
        found["TEXT_SIZE"] = int(re.search(r"public const int ErrorTextSize = (\d+);", text)[1])
        return found
    pattern = {"vb": r"Public Const FL_ERROR_(\w+) As Long = (\d+)",
               "delphi": r"^\s*FL_ERROR_(\w+) = (\d+);"}[language]
    return {m[1]: int(m[2]) for m in re.finditer(pattern, text, re.M)}


def fieldlink_library_text_size():
    from fieldlink._library import ERROR_TEXT_SIZE
    return ERROR_TEXT_SIZE


@pytest.mark.parametrize("language, path", [
    ("python", None),
    ("csharp", ("csharp", "FieldLink.cs")),
    ("vb", ("vb", "FieldLink.bas")),
    ("delphi", ("delphi", "FieldLink.pas")),
])
def test_error_codes(language, path):
    header = error_codes_of_header()
    assert header["TIMEOUT"] == 2 and header["EXCEPTION"] == 256 and len(header) == 14
    text = read(EXAMPLES, *path) if path else ""
    assert error_codes_of(language, text) == header, language
    if path:
        # The check sees a drift: the time-out's code changed.
        drifted = re.sub(r"(TIMEOUT|Timeout)( As Long)? = 2\b", r"\1\2 = 12", text, count=1)
        assert drifted != text
        assert error_codes_of(language, drifted) != header
