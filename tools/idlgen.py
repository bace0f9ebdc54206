#!/usr/bin/env python3
"""Generates the C++ structs of the tagged binary codec from interface-definition files.

An .idl file reads like the struct catalogues:

    module algo                          # namespace of everything below
    import "protocol/order.idl"          # path from the source root

    enum OrderSide text {                # `text`: generate toString()
        0   OS_NONE
        1   OS_BUY
    }

    struct Order json text log {         # writeToJson, writeToJsonString, operator<<;
                                         # `fields`: forEachField, each field's name and member
        1   baseOrder   BaseOrder   defaults
        2   orderType   OrderType   0           always
        4   cumQty      double      0.0
        7   txId        string      ""
    }

A field line is: tag, name, type, default, then at most one of `required` (must be present when
read, written at every write) and `always` (written at every write, kept by resetDefault, read
as its default when absent), `kept` after `required` (resetDefault leaves the field as it is; a
required enumeration is kept without it), and `secret` for a string masked in JSON text.

A struct may also hold members of this process only: `local NAME TYPE DEFAULT` (an integer or
bool). They are not written, read, shown, compared or listed by forEachField; resetDefault and
readFrom set them to their default, so a record read or reset never keeps one of another record.

Types: bool, int, unsigned int, long, float, double, string, bytes, vector<T>, map<K, V> (K is
int or string), and the names of structs and enums of this file or its imports. Defaults are
literals of the type; containers take `empty`, structs `defaults`.

Usage:
    idlgen.py --root SRC --out-dir DIR [--depfile FILE] FILE.idl   writes DIR/<path>.h and .cpp
    idlgen.py --root SRC --manifest FILE.idl...                     prints every struct as JSON
    idlgen.py --root SRC --registry OUT.cpp FILE.idl...             type-erased table for tests

Errors name the file and line and exit with status 1.
"""

import argparse
import json
import os
import re
import sys

INTEGER_RANGES = {
    "int": (-(2**31), 2**31 - 1),
    "unsigned int": (0, 2**32 - 1),
    "long": (-(2**63), 2**63 - 1),
}
FLOAT_MAX = {"float": 3.4028234663852886e38, "double": 1.7976931348623157e308}
SCALARS = {"bool", "int", "unsigned int", "long", "float", "double", "string", "bytes"}
CPP_SCALAR = {
    "bool": "bool",
    "int": "int32_t",
    "unsigned int": "uint32_t",
    "long": "int64_t",
    "float": "float",
    "double": "double",
    "string": "std::string",
    "bytes": "std::vector<char>",
}
CPP_KEYWORDS = set(
    """alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t
    char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue
    co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit
    export extern false float for friend goto if inline int long mutable namespace new noexcept
    not not_eq nullptr operator or or_eq private protected public register reinterpret_cast
    requires return short signed sizeof static static_assert static_cast struct switch template
    this thread_local throw true try typedef typeid typename union unsigned using virtual void
    volatile wchar_t while xor xor_eq""".split()
)
# Members of every struct, and the parameters and locals of the generated functions.
RESERVED_MEMBERS = {"className", "staticClassName", "resetDefault", "readFrom", "writeTo",
                    "writeToJson", "writeToJsonString", "appendJsonText", "precision",
                    "is", "os", "out", "object", "stream", "savedPrecision", "alwaysValue",
                    "forEachField", "visit", "kZelOwnPrecision"}
STRUCT_ATTRS = ("json", "text", "log", "fields")
MASK_TEXT = "******"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*$")


class IdlError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")


# ---------------------------------------------------------------------------------------------
# Model


class Type:
    """A field type: `kind` is a scalar name, 'vector', 'map', 'struct' or 'enum'."""

    def __init__(self, kind, args=(), name=None):
        self.kind = kind
        self.args = list(args)
        self.name = name  # as written, for structs and enums until resolved
        self.ref = None   # the resolved Struct or Enum

    def catalogue(self):
        """The catalogue's spelling with spaces removed, names qualified."""
        if self.kind in SCALARS:
            return self.kind.replace(" ", "")
        if self.kind == "vector":
            return f"vector<{self.args[0].catalogue()}>"
        if self.kind == "map":
            return f"map<{self.args[0].catalogue()},{self.args[1].catalogue()}>"
        return self.ref.qualified

    def walk(self):
        yield self
        for arg in self.args:
            yield from arg.walk()


class Enum:
    def __init__(self, name, module, text, path, line):
        self.name, self.module, self.text = name, module, text
        self.path, self.line = path, line
        self.values = []  # (value, name)

    @property
    def qualified(self):
        return f"{self.module}::{self.name}"


class Field:
    def __init__(self, tag, name, type_, default, flags, line):
        self.tag, self.name, self.type, self.default = tag, name, type_, default
        self.required, self.always = "required" in flags, "always" in flags
        self.kept, self.secret, self.line = "kept" in flags, "secret" in flags, line

    @property
    def kept_by_reset(self):
        """Rule E: an enumeration written at every write keeps its value through resetDefault,
        like a nested struct; so does a required field marked `kept`."""
        if self.type.kind == "struct" or self.always or self.kept:
            return True
        return self.required and self.type.kind == "enum"


class Struct:
    def __init__(self, name, module, attrs, path, line):
        self.name, self.module, self.attrs = name, module, set(attrs)
        self.path, self.line = path, line
        self.fields = []
        self.locals = []  # Field, tag 0: members of this process only

    @property
    def qualified(self):
        return f"{self.module}::{self.name}"

    @property
    def has_json(self):
        return "json" in self.attrs


class IdlFile:
    def __init__(self, path, rel):
        self.path, self.rel = path, rel
        self.module = None
        self.imports = []  # IdlFile
        self.enums = []
        self.structs = []
        self.validated = False
        self.ordered_structs = []  # dependencies first, once validated

    def definitions(self):
        return self.enums + self.structs


# ---------------------------------------------------------------------------------------------
# Parsing


def tokenize(text, path, line):
    tokens, pos = [], 0
    pattern = re.compile(r'\s*(?:("(?:[^"\\]|\\.)*")|([^\s"]+))')
    while pos < len(text):
        match = pattern.match(text, pos)
        if not match or match.end() == pos:
            break
        pos = match.end()
        token = match.group(1) or match.group(2)
        if token:
            tokens.append(token)
    if text[pos:].strip():
        raise IdlError(path, line, f"cannot read '{text[pos:].strip()}'")
    return tokens


def strip_comment(text):
    quoted = False
    for i, ch in enumerate(text):
        if ch == '"' and (i == 0 or text[i - 1] != "\\"):
            quoted = not quoted
        elif ch == "#" and not quoted:
            return text[:i]
    return text


def split_type_args(text):
    depth, start, parts = 0, 0, []
    for i, ch in enumerate(text):
        if ch == "<":
            depth += 1
        elif ch == ">":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return parts


def parse_type(text, path, line):
    """Parses a type written without spaces (`unsigned int` excepted)."""
    if text in SCALARS:
        return Type(text)
    match = re.fullmatch(r"(vector|map)<(.*)>", text)
    if match:
        args = split_type_args(match.group(2))
        wanted = 1 if match.group(1) == "vector" else 2
        if len(args) != wanted or not all(args):
            raise IdlError(path, line, f"'{text}': {match.group(1)} takes {wanted} type argument(s)")
        return Type(match.group(1), [parse_type(arg, path, line) for arg in args])
    if re.fullmatch(r"[A-Za-z_]\w*(::[A-Za-z_]\w*)?", text):
        return Type("named", name=text)
    raise IdlError(path, line, f"unknown type '{text}'")


def take_type(tokens, path, line):
    """Consumes the type tokens of a field line; a type may hold spaces inside <> and in
    `unsigned int`."""
    if not tokens:
        raise IdlError(path, line, "field has no type")
    parts = [tokens.pop(0)]
    while True:
        text = " ".join(parts)
        if text.count("<") > text.count(">") or parts[-1] == "unsigned" or text.endswith(","):
            if not tokens:
                raise IdlError(path, line, f"unfinished type '{text}'")
            parts.append(tokens.pop(0))
            continue
        break
    text = " ".join(parts)
    compact = re.sub(r"\s+", "", text).replace("unsignedint", "unsigned int")
    return parse_type(compact, path, line)


def parse_literal(token, type_, path, line):
    """Checks that a default fits its type and returns it as a Python value."""
    kind = type_.kind
    if kind in ("vector", "map", "bytes"):
        if token != "empty":
            raise IdlError(path, line, f"default of a {kind} must be 'empty', not '{token}'")
        return None
    if kind == "named":  # resolved later: a struct takes `defaults`, an enum an integer
        if token == "defaults":
            return None
        kind = "int"
    if kind == "bool":
        if token not in ("true", "false"):
            raise IdlError(path, line, f"default of a bool must be true or false, not '{token}'")
        return token == "true"
    if kind == "string":
        if token != '""':
            raise IdlError(path, line, f'default of a string must be "", not {token}')
        return ""
    if kind in INTEGER_RANGES:
        if not re.fullmatch(r"-?\d+", token):
            raise IdlError(path, line, f"default '{token}' is not an integer")
        value = int(token)
        low, high = INTEGER_RANGES[kind]
        if not low <= value <= high:
            raise IdlError(path, line, f"default {value} does not fit {kind}")
        return value
    if kind in FLOAT_MAX:
        if not re.fullmatch(r"-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", token):
            raise IdlError(path, line, f"default '{token}' is not a number")
        value = float(token)
        if abs(value) > FLOAT_MAX[kind]:
            raise IdlError(path, line, f"default {token} does not fit {kind}")
        return value
    raise IdlError(path, line, f"unexpected default '{token}'")


def parse_field(tokens, path, line):
    if len(tokens) < 4:
        raise IdlError(path, line, "a field needs tag, name, type and default")
    tag_text, name = tokens.pop(0), tokens.pop(0)
    if not re.fullmatch(r"\d+", tag_text) or int(tag_text) > 255:
        raise IdlError(path, line, f"tag '{tag_text}' is not in 0-255")
    check_identifier(name, path, line)
    if name in RESERVED_MEMBERS:
        raise IdlError(path, line, f"field name '{name}' is taken by a generated member")
    type_ = take_type(tokens, path, line)
    if not tokens:
        raise IdlError(path, line, f"field '{name}' has no default")
    default = parse_literal(tokens.pop(0), type_, path, line)
    flags = set()
    for flag in tokens:
        if flag not in ("required", "always", "kept", "secret") or flag in flags:
            raise IdlError(path, line, f"unexpected '{flag}' after the default of '{name}'")
        flags.add(flag)
    if {"required", "always"} <= flags:
        raise IdlError(path, line, f"field '{name}' is either required or always, not both")
    if "kept" in flags and "required" not in flags:
        raise IdlError(path, line, f"'kept' is for required fields, and '{name}' is not one")
    return Field(int(tag_text), name, type_, default, flags, line)


def parse_local(tokens, path, line):
    if len(tokens) < 3:
        raise IdlError(path, line, "a local member needs name, type and default")
    name = tokens.pop(0)
    check_identifier(name, path, line)
    if name in RESERVED_MEMBERS:
        raise IdlError(path, line, f"member name '{name}' is taken by a generated member")
    type_ = take_type(tokens, path, line)
    if type_.kind not in ("bool", "int", "unsigned int", "long"):
        raise IdlError(path, line, f"a local member is an integer or bool, not {type_.catalogue()}")
    if len(tokens) != 1:
        raise IdlError(path, line, f"local member '{name}' takes a default and nothing after it")
    return Field(0, name, type_, parse_literal(tokens[0], type_, path, line), set(), line)


def check_identifier(name, path, line):
    if not IDENT.match(name):
        raise IdlError(path, line, f"'{name}' is not an identifier")
    if name in CPP_KEYWORDS:
        raise IdlError(path, line, f"'{name}' is a C++ keyword")


def parse_block_header(tokens, path, line, allowed):
    if len(tokens) < 3 or tokens[-1] != "{":
        raise IdlError(path, line, f"expected '{tokens[0]} NAME ... {{'")
    name, attrs = tokens[1], tokens[2:-1]
    check_identifier(name, path, line)
    for attr in attrs:
        if attr not in allowed:
            raise IdlError(path, line, f"unknown attribute '{attr}' of {tokens[0]} {name}")
    return name, attrs


def parse_file(idl, loader):
    with open(idl.path, encoding="utf-8") as handle:
        lines = handle.read().split("\n")
    block = None
    for number, raw in enumerate(lines, 1):
        tokens = tokenize(strip_comment(raw), idl.rel, number)
        if not tokens:
            continue
        head = tokens[0]
        if block is not None:
            if tokens == ["}"]:
                block = None
            elif isinstance(block, Enum):
                parse_enum_value(block, tokens, idl.rel, number)
            elif head == "local":
                block.locals.append(parse_local(tokens[1:], idl.rel, number))
            else:
                block.fields.append(parse_field(tokens, idl.rel, number))
        elif head == "module":
            if len(tokens) != 2 or not IDENT.match(tokens[1]) or idl.module:
                raise IdlError(idl.rel, number, "expected one 'module NAME'")
            idl.module = tokens[1]
        elif head == "import":
            if len(tokens) != 2 or not tokens[1].startswith('"'):
                raise IdlError(idl.rel, number, 'expected import "path/from/root.idl"')
            idl.imports.append(loader(tokens[1][1:-1], idl.rel, number))
        elif head in ("enum", "struct"):
            if not idl.module:
                raise IdlError(idl.rel, number, f"{head} before 'module'")
            if head == "enum":
                name, attrs = parse_block_header(tokens, idl.rel, number, ("text",))
                block = Enum(name, idl.module, "text" in attrs, idl.rel, number)
                idl.enums.append(block)
            else:
                name, attrs = parse_block_header(tokens, idl.rel, number, STRUCT_ATTRS)
                block = Struct(name, idl.module, attrs, idl.rel, number)
                idl.structs.append(block)
        else:
            raise IdlError(idl.rel, number, f"unexpected '{head}'")
    if block is not None:
        raise IdlError(idl.rel, block.line, f"'{block.name}' is not closed by '}}'")
    if not idl.module:
        raise IdlError(idl.rel, 1, "no 'module' line")


def parse_enum_value(enum, tokens, path, line):
    if len(tokens) != 2 or not re.fullmatch(r"-?\d+", tokens[0]):
        raise IdlError(path, line, "an enum line is: VALUE NAME")
    value, name = int(tokens[0]), tokens[1]
    check_identifier(name, path, line)
    low, high = INTEGER_RANGES["int"]
    if not low <= value <= high:
        raise IdlError(path, line, f"value {value} does not fit int")
    if any(v == value for v, _ in enum.values) or any(n == name for _, n in enum.values):
        raise IdlError(path, line, f"{name} = {value} repeats a value or name of {enum.name}")
    enum.values.append((value, name))


class Loader:
    """Reads a file and, once each, everything it imports."""

    def __init__(self, root):
        self.root = root
        self.files = {}
        self.loading = set()

    def load(self, rel, from_path=None, from_line=0):
        rel = os.path.normpath(rel).replace(os.sep, "/")
        if rel in self.files:
            return self.files[rel]
        path = os.path.join(self.root, rel)
        if rel in self.loading:
            raise IdlError(from_path, from_line, f"import cycle through {rel}")
        if not os.path.isfile(path):
            if from_path is None:
                raise IdlError(rel, 0, "no such file")
            raise IdlError(from_path, from_line, f"imported file {rel} not found")
        self.loading.add(rel)
        idl = IdlFile(path, rel)
        parse_file(idl, lambda r, p, n: self.load(r, p, n))
        self.loading.discard(rel)
        self.files[rel] = idl
        return idl


# ---------------------------------------------------------------------------------------------
# Validation


def visible_definitions(idl):
    seen, result = set(), []

    def visit(f):
        if f.rel in seen:
            return
        seen.add(f.rel)
        result.extend(f.definitions())
        for imported in f.imports:
            visit(imported)

    visit(idl)
    return result


def resolve(idl):
    scope = {}
    for imported in idl.imports:
        for definition in visible_definitions(imported):
            scope.setdefault(definition.qualified, definition)
    own = {}
    for definition in idl.definitions():
        earlier = own.get(definition.qualified) or scope.get(definition.qualified)
        if earlier is not None:
            raise IdlError(idl.rel, definition.line, f"{definition.name} is defined twice "
                                                     f"(also at {earlier.path}:{earlier.line})")
        own[definition.qualified] = definition
    scope.update(own)
    for struct in idl.structs:
        for field in struct.fields:
            for node in field.type.walk():
                if node.kind != "named":
                    continue
                name = node.name if "::" in node.name else f"{idl.module}::{node.name}"
                target = scope.get(name)
                if target is None:
                    raise IdlError(idl.rel, field.line, f"unknown type '{node.name}'")
                node.ref = target
                node.kind = "struct" if isinstance(target, Struct) else "enum"


def validate_struct(struct, path):
    previous = None
    names = set()
    fieldNames = {f.name for f in struct.fields}
    for member in struct.locals:
        if member.name in fieldNames or member.name in names:
            raise IdlError(path, member.line, f"member '{member.name}' repeats in {struct.name}")
        names.add(member.name)
    names = set()
    for field in struct.fields:
        line = field.line
        if previous is not None and field.tag <= previous:
            raise IdlError(path, line, f"tag {field.tag} of '{field.name}' does not ascend "
                                       f"(previous tag {previous})")
        previous = field.tag
        if field.name in names:
            raise IdlError(path, line, f"field '{field.name}' repeats in {struct.name}")
        names.add(field.name)
        kind = field.type.kind
        if field.always and kind not in ("int", "unsigned int", "long", "enum"):
            raise IdlError(path, line, f"'always' is for integer and enum fields, not "
                                       f"{field.type.catalogue()}")
        if kind == "struct" and field.default is not None:
            raise IdlError(path, line, f"default of struct field '{field.name}' must be 'defaults'")
        if field.default is None and kind not in ("struct", "vector", "map", "bytes"):
            raise IdlError(path, line, "'defaults' is only for struct fields")
        if field.secret and kind != "string":
            raise IdlError(path, line, "'secret' is for string fields")
        if field.name.lower() == "password" and not field.secret:
            raise IdlError(path, line, "a password field must be marked 'secret'")
        for node in field.type.walk():
            if node.kind == "map" and node.args[0].kind not in ("int", "string"):
                raise IdlError(path, line, "map keys are int or string")
            if struct.has_json and node.kind == "struct" and not node.ref.has_json:
                raise IdlError(path, line, f"{struct.name} has a JSON form but "
                                           f"{node.ref.qualified} has none")
            # kiv::sameFields and the field-by-field copies walk nested records through their
            # own list: a nested record without one would be compared as a whole or not at all.
            if "fields" in struct.attrs and node.kind == "struct" and "fields" not in node.ref.attrs:
                raise IdlError(path, line, f"{struct.name} lists its fields but "
                                           f"{node.ref.qualified} does not")
    if "text" in struct.attrs and not struct.has_json:
        raise IdlError(path, struct.line, "'text' needs 'json'")
    if "log" in struct.attrs and "text" not in struct.attrs:
        raise IdlError(path, struct.line, "'log' needs 'text'")


def order_structs(idl):
    """Orders the file's structs so that each follows the structs it holds by value; refuses a
    struct that holds itself by value."""
    own = {s.qualified: s for s in idl.structs}
    ordered, state = [], {}

    def visit(struct, chain):
        mark = state.get(struct.qualified)
        if mark == "done":
            return
        if mark == "active":
            cycle = " -> ".join(s.name for s in chain + [struct])
            raise IdlError(idl.rel, struct.line, f"structs hold each other by value: {cycle}")
        state[struct.qualified] = "active"
        for field in struct.fields:
            for node in field.type.walk():
                if node.kind == "struct" and node.ref.qualified in own:
                    visit(node.ref, chain + [struct])
        state[struct.qualified] = "done"
        ordered.append(struct)

    for struct in idl.structs:
        visit(struct, [])
    return ordered


def validate(idl):
    for imported in idl.imports:
        validate(imported)
    if idl.validated:
        return
    resolve(idl)
    for struct in idl.structs:
        validate_struct(struct, idl.rel)
    idl.ordered_structs = order_structs(idl)
    idl.validated = True


# ---------------------------------------------------------------------------------------------
# C++ emission


def cpp_type(type_, module):
    if type_.kind in CPP_SCALAR:
        return CPP_SCALAR[type_.kind]
    if type_.kind == "enum":
        return "int32_t"
    if type_.kind == "vector":
        return f"std::vector<{cpp_type(type_.args[0], module)}>"
    if type_.kind == "map":
        return f"std::map<{cpp_type(type_.args[0], module)}, {cpp_type(type_.args[1], module)}>"
    ref = type_.ref
    return ref.name if ref.module == module else f"::{ref.module}::{ref.name}"


def cpp_literal(field):
    kind, value = field.type.kind, field.default
    if kind == "bool":
        return "true" if value else "false"
    if kind in ("int", "enum"):
        return str(value) if value != -(2**31) else "INT32_MIN"
    if kind == "unsigned int":
        return f"{value}u"
    if kind == "long":
        return f"INT64_C({value})" if value != -(2**63) else "INT64_MIN"
    if kind == "double":
        return repr(float(value))
    if kind == "float":
        text = repr(float(value))
        return text + ("f" if ("." in text or "e" in text) else ".0f")
    return None


def member_declaration(field, module):
    literal = cpp_literal(field)
    init = f" = {literal}" if literal is not None else ""
    return f"    {cpp_type(field.type, module)} {field.name}{init};"


def differs_from_default(field):
    """The C++ condition under which an optional field is written."""
    kind, name = field.type.kind, field.name
    if kind in ("string", "bytes", "vector", "map"):
        return f"!{name}.empty()"
    if kind == "bool":
        return name if not field.default else f"!{name}"
    if kind == "double":
        return f"!(1e-6 > std::fabs({name} - {cpp_literal(field)}))"
    if kind == "float":
        return f"std::fabs({name} - {cpp_literal(field)}) >= 1e-6f"
    return f"{name} != {cpp_literal(field)}"


# Room the output's checks count for a fixed-size field, and the most a string's head and length
# take (kiv::zelFieldBound counts the same for the other kinds).
FIELD_BOUND = 11
STRING_BOUND = 6


def emit_size_bound(struct, out):
    """zelSizeBound: the constant part summed here, what depends on the values at run time."""
    constant, terms = 0, []
    for field in struct.fields:
        if field.type.kind in RUN_KINDS:
            constant += FIELD_BOUND
        elif field.type.kind == "string":
            constant += STRING_BOUND
            terms.append(f"{field.name}.size()")
        else:
            terms.append(f"::kiv::zelFieldBound({field.name})")
    out.append(f"uint64_t {struct.name}::zelSizeBound() const {{")
    out.append(f"    return {' + '.join([str(constant)] + terms)};")
    out.append("}")


# Kinds of a fixed size on the wire: consecutive fields of these are written as one run.
RUN_KINDS = ("bool", "int", "enum", "unsigned int", "long", "float", "double")


def field_runs(fields, in_run):
    """The fields in tag order, grouped: a list of two or more consecutive fields that `in_run`
    takes, anything else on its own."""
    groups, run = [], []
    for field in fields:
        if in_run(field):
            run.append(field)
            continue
        groups.extend([run] if len(run) > 1 else run)
        groups.append(field)
        run = []
    groups.extend([run] if len(run) > 1 else run)
    return groups


def write_runs(fields):
    """Consecutive fixed-size fields are written as one run."""
    return field_runs(fields, lambda f: f.type.kind in RUN_KINDS)


def is_fixed_struct(struct):
    """Every field of a fixed size (and none read through a local): the struct writes and reads
    its fields through a run, and lists of it go element after element in one run."""
    return bool(struct.fields) and all(f.type.kind in RUN_KINDS and not f.always
                                       for f in struct.fields)


def is_run_read(field):
    """A field read through a run: of a fixed size, or a string."""
    return field.type.kind in RUN_KINDS or field.type.kind == "string"


def is_run_read_struct(struct):
    """Every field of a fixed size or a string: the struct reads its fields through a run, and
    lists of it go element after element in one run."""
    return bool(struct.fields) and all(is_run_read(f) for f in struct.fields)


def read_runs(fields):
    """Consecutive fields of a fixed size or strings are read as one run."""
    return field_runs(fields, is_run_read)


def replaced_by_run(field):
    """A string read through a run is replaced, or emptied when absent, by its read: the reset
    before leaves it, so that a reused struct's string of the same length keeps its storage."""
    return field.type.kind == "string"


def run_read_statements(field):
    tag, name = field.tag, field.name
    req = "true" if field.required else "false"
    if replaced_by_run(field):
        return [f"run.readReplacing({name}, {tag}, {req});"]
    if field.always:  # absent means the default, whatever the member held
        return [f"{name} = {cpp_literal(field)};", f"run.read({name}, {tag}, false);"]
    return [f"run.read({name}, {tag}, {req});"]


def write_statement(field, stream="os"):
    tag, name, kind = field.tag, field.name, field.type.kind
    if kind == "struct":
        return f"{stream}.write({name}, {tag}, true);"
    call = f"{stream}.write({name}, {tag});"  # unsigned int goes out as a 64-bit integer
    if field.required or field.always:
        return call
    return f"if ({differs_from_default(field)}) {call}"


def overwritten_by_read(type_):
    """Whether reading a value of this type into a used one gives what reading it into a fresh
    one gives: true unless a struct on the way keeps some field through resetDefault."""
    if type_.kind == "vector":
        return overwritten_by_read(type_.args[0])
    if type_.kind == "struct":
        return not any(f.kept_by_reset for f in type_.ref.fields)
    return True  # scalars, strings, bytes, enumerations, maps (cleared by their read)


def read_in_place(field):
    """A list whose elements are read in place instead of being emptied by the reset first: the
    elements are reused rather than destroyed and built again."""
    return field.type.kind == "vector" and overwritten_by_read(field.type.args[0])


def read_statements(field):
    tag, name, kind = field.tag, field.name, field.type.kind
    req = "true" if field.required else "false"
    if field.always:  # absent means the default, whatever the member held
        return [f"{{ {cpp_type(field.type, '')} alwaysValue = {cpp_literal(field)}; "
                f"is.read(alwaysValue, {tag}, false); {name} = alwaysValue; }}"]
    if read_in_place(field):
        return [f"if (!is.read({name}, {tag}, {req})) {name}.clear();"]
    return [f"is.read({name}, {tag}, {req});"]


def reset_statement(field):
    if field.kept_by_reset:
        return None
    kind = field.type.kind
    if kind in ("string", "bytes", "vector", "map"):
        return f"{field.name}.clear();"
    return f"{field.name} = {cpp_literal(field)};"


def json_value_expr(expr, secret):
    """Expression building the JSON tree value of `expr`."""
    if secret:
        return "::kiv::idl::maskedValue()"
    return f"::kiv::idl::toJson({expr})"


def emit_struct_declaration(struct, out):
    n = struct.name
    out.append(f"struct {n} : public ::kiv::ZelStructBase {{")
    for field in struct.fields:
        out.append(member_declaration(field, struct.module))
    if struct.locals:
        out.append("    // Of this process only: not written, read, shown or compared.")
    for member in struct.locals:
        out.append(member_declaration(member, struct.module))
    out.append("")
    # User-provided: value-initialising a struct (a vector growing, a map entry) then runs only
    # the member initialisers instead of zero-filling the whole object first.
    out.append(f"    {n}() {{}}")
    out.append(f"    {n}(const {n}&) = default;")
    out.append(f"    {n}({n}&&) noexcept = default;")
    out.append(f"    {n}& operator=(const {n}&) = default;")
    out.append(f"    {n}& operator=({n}&&) noexcept = default;")
    out.append(f"    ~{n}() override = default;")
    out.append("")
    out.append(f'    std::string className() const override {{ return "{struct.module}::{n}"; }}')
    out.append(f'    static std::string staticClassName() {{ return "{struct.module}.{n}"; }}')
    out.append("")
    out.append("    void resetDefault();")
    out.append("    void readFrom(::kiv::ZelInputStream& is);")
    out.append("    template <typename Writer>")
    out.append("    void writeTo(::kiv::ZelOutputStream<Writer>& os) const;")
    out.append("    // Bytes writeTo may take, as the output's room checks count them.")
    out.append("    uint64_t zelSizeBound() const;")
    if is_run_read_struct(struct):
        emit_field_runs(struct, out)
    if "fields" in struct.attrs:
        emit_field_list(struct, out)
    if struct.has_json:
        out.append("")
        out.append("    ::kiv::JsonValueObjPtr writeToJson() const;")
        out.append("    void appendJsonText(std::string& out) const;")
    if "text" in struct.attrs:
        out.append("    std::string writeToJsonString() const;")
    out.append("};")
    if "log" in struct.attrs:
        out.append("")
        out.append("template <typename Stream>")
        out.append("    requires requires(Stream& s, const std::string& t) { s << t; }")
        out.append(f"Stream& operator<<(Stream& stream, const {n}& value) {{")
        out.append("    // A log line below its logger's level builds no text.")
        out.append("    if constexpr (requires { stream.enabled(); }) {")
        out.append("        if (!stream.enabled()) return stream;")
        out.append("    }")
        out.append("    stream << value.writeToJsonString();")
        out.append("    return stream;")
        out.append("}")
    out.append("")


def emit_field_list(struct, out):
    """forEachField: every field in tag order, so that a comparison or a copy written over it
    (kiv::sameFields) takes a field added to the definition without being edited."""
    n = struct.name
    # writeTo writes every float and double of the struct's fields, in its lists and maps too,
    # with the struct's precision; a nested struct writes its own with its own.
    own_precision = any(t.kind in ("float", "double") for f in struct.fields for t in f.type.walk())
    out.append("")
    out.append("    // Calls visit(name, member pointer) for each field, in tag order.")
    out.append("    template <typename Visit>")
    out.append("    static constexpr void forEachField(Visit&& visit) {")
    for field in struct.fields:
        out.append(f'        visit("{field.name}", &{n}::{field.name});')
    if not struct.fields:
        out.append("        (void)visit;")
    out.append("    }")
    out.append("    // Whether `precision` reaches the encoding: the struct writes float or double values of")
    out.append("    // its own (in fields, lists or maps).")
    out.append(f"    static constexpr bool kZelOwnPrecision = {'true' if own_precision else 'false'};")


def emit_field_runs(struct, out):
    """Inline, so that a list of the struct in any file runs through its fields without a call;
    forced, since a run whose address is taken by a call loses its registers."""
    out.append("")
    if is_fixed_struct(struct):
        out.append("    // Every field of a fixed size: written and read through runs, a list of it as one.")
        out.append(f"    static constexpr uint32_t kZelFixedFields = {len(struct.fields)};")
        out.append("    [[gnu::always_inline]] void writeFields(::kiv::ZelFieldRun& run) const {")
        out.append("        run.setPrecision(precision);")
        for field in struct.fields:
            out.append(f"        {write_statement(field, 'run')}")
        out.append("    }")
    else:
        out.append("    // Every field of a fixed size or a string: read through a run, a list of it as one.")
    out.append("    [[gnu::always_inline]] void readFields(::kiv::ZelReadRun& run) {")
    for field in struct.locals + struct.fields:
        statement = reset_statement(field)
        if statement and not replaced_by_run(field):
            out.append(f"        {statement}")
    out.append("        const uint8_t outerPrecision = run.beginStruct();")
    for field in struct.fields:
        for statement in run_read_statements(field):
            out.append(f"        {statement}")
    out.append("        precision = run.endStruct(outerPrecision);")
    out.append("    }")


def emit_struct_definition(struct, out):
    n = struct.name
    out.append(f"void {n}::resetDefault() {{")
    for field in struct.fields + struct.locals:
        statement = reset_statement(field)
        if statement:
            out.append(f"    {statement}")
    out.append("}")
    out.append("")
    out.append(f"void {n}::readFrom(::kiv::ZelInputStream& is) {{")
    if is_run_read_struct(struct):
        out.append("    ::kiv::ZelReadRun run = is.beginRun();")
        out.append("    readFields(run);")
        out.append("    is.endRun(run);")
        out.append("}")
        out.append("")
        emit_write_to(struct, out)
        return
    groups = read_runs(struct.fields)
    # Lists read in place are emptied only when absent, strings read through a run by the read.
    left = [f for f in struct.fields if read_in_place(f)]
    left += [f for g in groups if isinstance(g, list) for f in g if replaced_by_run(f)]
    if left:
        for field in struct.locals + struct.fields:
            statement = reset_statement(field)
            if statement and field not in left:
                out.append(f"    {statement}")
    else:
        out.append("    resetDefault();")
    # The register is saved in a local rather than on the stream's precision stack: the same
    # effect on the stream, without a push and a pop per struct.
    out.append("    const uint8_t savedPrecision = is.precision;")
    out.append("    is.precision = ::kiv::kZelNoPrecision;")
    for group in groups:
        if not isinstance(group, list):
            for statement in read_statements(group):
                out.append(f"    {statement}")
            continue
        # Position and precision in locals across the run instead of the stream's members.
        out.append("    {")
        out.append("        ::kiv::ZelReadRun run = is.beginRun();")
        for field in group:
            for statement in run_read_statements(field):
                out.append(f"        {statement}")
        out.append("        is.endRun(run);")
        out.append("    }")
    out.append("    precision = is.precision;")
    out.append("    is.precision = savedPrecision;")
    out.append("}")
    out.append("")
    emit_write_to(struct, out)


def emit_write_to(struct, out):
    n = struct.name
    emit_size_bound(struct, out)
    out.append("")
    out.append("template <typename Writer>")
    out.append(f"void {n}::writeTo(::kiv::ZelOutputStream<Writer>& os) const {{")
    # A fresh output is sized once, to hold the whole struct, instead of growing into it.
    sized_once = "    if (os.capacity == 0) os.reserveAhead(zelSizeBound() + ::kiv::kZelBoundSlack);"
    if is_fixed_struct(struct):
        out.append(sized_once)
        out.append(f"    ::kiv::ZelFieldRun run = os.beginRun({len(struct.fields)});")
        out.append("    writeFields(run);")
        out.append("    os.endRun(run);")
        emit_write_to_instances(struct, out)
        return
    out.append("    const uint8_t savedPrecision = os.precision;")
    out.append("    os.precision = precision;")
    if struct.fields:
        out.append(sized_once)
    for group in write_runs(struct.fields):
        if not isinstance(group, list):
            out.append(f"    {write_statement(group)}")
            continue
        # One capacity check for the whole run instead of one per field.
        out.append("    {")
        out.append(f"        ::kiv::ZelFieldRun run = os.beginRun({len(group)});")
        for field in group:
            out.append(f"        {write_statement(field, 'run')}")
        out.append("        os.endRun(run);")
        out.append("    }")
    out.append("    os.precision = savedPrecision;")
    emit_write_to_instances(struct, out)


def emit_write_to_instances(struct, out):
    out.append("}")
    for writer in ("BufferWriter", "BufferWriterVector", "BufferWriterString"):
        out.append(f"template void {struct.name}::writeTo("
                   f"::kiv::ZelOutputStream<::kiv::{writer}>&) const;")
    out.append("")
    if struct.has_json:
        emit_json_definitions(struct, out)


def emit_json_definitions(struct, out):
    n = struct.name
    out.append(f"::kiv::JsonValueObjPtr {n}::writeToJson() const {{")
    out.append("    ::kiv::JsonValueObjPtr object = new ::kiv::JsonValueObj();")
    out.append(f"    object->value.reserve({len(struct.fields)});")
    for field in struct.fields:
        value = json_value_expr(field.name, field.secret)
        out.append(f'    object->value.emplace("{field.name}", {value});')
    out.append("    return object;")
    out.append("}")
    out.append("")
    out.append(f"void {n}::appendJsonText(std::string& out) const {{")
    for index, field in enumerate(struct.fields):
        lead = "{ " if index == 0 else ", "
        out.append(f'    out += "{lead}\\"{field.name}\\": ";')
        if field.secret:
            out.append("    ::kiv::idl::appendMasked(out);")
        else:
            out.append(f"    ::kiv::idl::appendJson(out, {field.name});")
    out.append('    out += "{  }";' if not struct.fields else '    out += " }";')
    out.append("}")
    out.append("")
    if "text" in struct.attrs:
        out.append(f"std::string {n}::writeToJsonString() const {{")
        out.append("    std::string out;")
        out.append("    appendJsonText(out);")
        out.append("    return out;")
        out.append("}")
        out.append("")


def emit_enum(enum, header, source):
    header.append(f"enum {enum.name} : int32_t {{")
    for value, name in enum.values:
        header.append(f"    {name} = {value},")
    header.append("};")
    if enum.text:
        header.append("// The value's name; empty for a value the enumeration does not define.")
        header.append(f"std::string toString({enum.name} value);")
        source.append(f"std::string toString({enum.name} value) {{")
        source.append("    switch (static_cast<int32_t>(value)) {")
        for value, name in enum.values:
            source.append(f'        case {value}: return "{name}";')
        source.append("    }")
        source.append("    return std::string();")
        source.append("}")
        source.append("")
    header.append("")


def generated_header_path(rel):
    return re.sub(r"\.idl$", ".h", rel)


def uses_json(idl):
    return any(s.has_json for s in idl.structs)


# <path>.cpp, <path>_part2.cpp, ... (cmake/TavrinIdl.cmake names them).
SOURCE_PARTS = 3


def source_part_path(base, index):
    return base + (".cpp" if index == 0 else f"_part{index + 1}.cpp")


def emit_files(idl):
    header = [
        "// Generated from " + idl.rel + " by tools/idlgen.py; edit the .idl file instead.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <map>",
        "#include <string>",
        "#include <vector>",
        "",
        '#include "framework/codec/zel_stream.h"',
        '#include "framework/codec/zel_struct_base.h"',
    ]
    if uses_json(idl):
        header.append('#include "framework/util/rz_json.h"')
    for imported in idl.imports:
        header.append(f'#include "{generated_header_path(imported.rel)}"')
    header += ["", f"namespace {idl.module} {{", ""]
    # The definitions go to SOURCE_PARTS sources, so that a large definition file does not make
    # one long translation unit.
    sources = []
    for _ in range(SOURCE_PARTS):
        source = [
            "// Generated from " + idl.rel + " by tools/idlgen.py; edit the .idl file instead.",
            f'#include "{generated_header_path(idl.rel)}"',
            "",
            "#include <cmath>",
        ]
        if uses_json(idl):
            source.append("")
            source.append('#include "framework/codec/struct_json.h"')
        source += ["", f"namespace {idl.module} {{", ""]
        sources.append(source)
    for enum in idl.enums:
        emit_enum(enum, header, sources[0])
    # Parts of about equal numbers of fields, which is what the compile time follows.
    structs = idl.ordered_structs
    total = sum(len(struct.fields) + 1 for struct in structs)
    done = 0
    for struct in structs:
        emit_struct_declaration(struct, header)
        part = min(done * SOURCE_PARTS // max(total, 1), SOURCE_PARTS - 1)
        emit_struct_definition(struct, sources[part])
        done += len(struct.fields) + 1
    header.append(f"}}  // namespace {idl.module}")
    for source in sources:
        source.append(f"}}  // namespace {idl.module}")
    return "\n".join(header) + "\n", ["\n".join(source) + "\n" for source in sources]



def write_if_changed(path, text):
    """Leaves an unchanged output untouched so that what includes it is not rebuilt."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    try:
        with open(path, encoding="utf-8") as handle:
            if handle.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)


def all_files(idl, seen=None):
    seen = set() if seen is None else seen
    if idl.rel in seen:
        return []
    seen.add(idl.rel)
    result = [idl]
    for imported in idl.imports:
        result += all_files(imported, seen)
    return result


def write_depfile(path, target, idl):
    deps = [f.path for f in all_files(idl)] + [os.path.abspath(__file__)]
    escaped = " ".join(d.replace(" ", "\\ ") for d in deps)
    write_if_changed(path, f"{target}: {escaped}\n")


# ---------------------------------------------------------------------------------------------
# Manifest and test registry


def default_json(field):
    if field.type.kind in ("vector", "map", "bytes", "struct"):
        return None
    return field.default


def manifest(files):
    structs, enums = [], []
    for idl in files:
        for enum in idl.enums:
            enums.append({"name": enum.qualified, "text": enum.text,
                          "values": [{"value": v, "name": n} for v, n in enum.values]})
        for struct in idl.structs:
            structs.append({
                "name": struct.qualified,
                "file": idl.rel,
                "json": struct.has_json,
                "text": "text" in struct.attrs,
                "log": "log" in struct.attrs,
                "listsFields": "fields" in struct.attrs,
                "fields": [{
                    "tag": f.tag,
                    "name": f.name,
                    "type": f.type.catalogue(),
                    "default": default_json(f),
                    "required": f.required,
                    "always": f.always,
                    "kept": f.kept,
                    "secret": f.secret,
                } for f in struct.fields],
            })
    return {"structs": structs, "enums": enums}


def registry_part_path(out_path, index):
    return re.sub(r"\.cpp$", "", out_path) + f"_{index}.cpp"


def registry(files, out_path):
    """out_path gathers the table; out_path's stem + _<n>.cpp makes the entries of the n-th
    file, so that no one translation unit instantiates the test code of every struct."""
    head = "// Generated by tools/idlgen.py --registry: every generated struct behind one interface."
    lines = [head, '#include "protocol/generic_struct.h"', "", "namespace protocol_test {", ""]
    for index in range(len(files)):
        lines.append(f"void appendStructsOfFile{index}(std::vector<StructEntry>& entries);")
    lines += ["", "const std::vector<StructEntry>& allStructs() {",
              "    static const std::vector<StructEntry> entries = [] {",
              "        std::vector<StructEntry> all;"]
    for index in range(len(files)):
        lines.append(f"        appendStructsOfFile{index}(all);")
    lines += ["        return all;", "    }();", "    return entries;", "}", "",
              "}  // namespace protocol_test", ""]
    write_if_changed(out_path, "\n".join(lines))

    for index, idl in enumerate(files):
        part = [head, '#include "protocol/generic_struct.h"',
                f'#include "{generated_header_path(idl.rel)}"', "", "namespace protocol_test {", "",
                f"void appendStructsOfFile{index}(std::vector<StructEntry>& entries) {{"]
        for struct in idl.structs:
            part.append(f"    entries.push_back(makeEntry<::{struct.qualified}>(\"{struct.qualified}\"));")
        part += ["}", "", "}  // namespace protocol_test", ""]
        write_if_changed(registry_part_path(out_path, index), "\n".join(part))


# ---------------------------------------------------------------------------------------------


def main(argv):
    parser = argparse.ArgumentParser(description="C++ structs from interface definitions")
    parser.add_argument("files", nargs="+", help=".idl files, paths from --root or absolute")
    parser.add_argument("--root", required=True, help="source root that imports start from")
    parser.add_argument("--out-dir", help="where <path>.h and <path>.cpp are written")
    parser.add_argument("--depfile", help="Makefile-style list of the inputs of the outputs")
    parser.add_argument("--manifest", action="store_true", help="print every struct as JSON")
    parser.add_argument("--manifest-out", metavar="FILE", help="write the manifest to FILE")
    parser.add_argument("--registry", help="write a test table of every struct to this file "
                        "and its entries to one <stem>_<n>.cpp per definition file")
    args = parser.parse_args(argv)

    root = os.path.abspath(args.root)
    loader = Loader(root)
    try:
        files = []
        for name in args.files:
            rel = os.path.relpath(os.path.abspath(name), root) if os.path.isabs(name) else name
            idl = loader.load(rel)
            validate(idl)
            files.append(idl)
    except IdlError as error:
        print(error, file=sys.stderr)
        return 1

    if args.manifest:
        print(json.dumps(manifest(files), indent=1))
    if args.manifest_out:
        write_if_changed(args.manifest_out, json.dumps(manifest(files), indent=1) + "\n")
    if args.registry:
        registry(files, args.registry)
    if args.out_dir:
        for idl in files:
            header, sources = emit_files(idl)
            base = os.path.join(args.out_dir, re.sub(r"\.idl$", "", idl.rel))
            write_if_changed(base + ".h", header)
            for index, source in enumerate(sources):
                write_if_changed(source_part_path(base, index), source)
            if args.depfile:
                write_depfile(args.depfile, base + ".h", idl)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
