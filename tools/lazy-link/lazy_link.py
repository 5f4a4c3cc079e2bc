#!/usr/bin/env python3
"""Links a program so that its shared libraries, but for a few named ones, load at first use.

Used as the link's launcher (CMake's LINKER_LAUNCHER, see cmake/lazy_link.cmake):

    lazy_link.py --eager c,m,stdc++,... -- <the link command>

Why: the dynamic loader maps every NEEDED library and its whole tree before main() runs. The
program's command line needs SQLite and little else, yet the window's libraries (GTK, WebKit)
and the readers' and the network's (poppler, GMime, libgsf, curl…) bring about two hundred
libraries, whose loading and relocation was most of a `--help`. GNU ld has no lazy loading of
its own (Solaris' -z lazyload, Windows' delay-loaded DLLs), so it is done here:

  1. The command is run as given, into <output>.probe: a program linked the ordinary way, whose
     undefined dynamic symbols are exactly the functions the program calls in its libraries.
  2. Each such symbol is attributed to the library the dynamic loader would bind it to (the
     first in load order that defines it, its version included). A library whose base name is
     not in --eager is lazy: each of its symbols gets a stub (<output>.lazy-stubs.S).
  3. The command is run again into <output>, without the lazy libraries and with the stubs.

A stub jumps through a slot of its own. The slot first points at a thunk that hands the symbol
to corvia_lazy_bind (tools/lazy-link/lazy_bind.cpp), which dlopens the library (once) and
looks the symbol up; the slot then holds the function itself, so later calls cost one indirect
jump. The first call's registers and stack are kept as they were, so any function can be
stubbed whatever its arguments (on the stack, in vector registers, variadic). Only functions
can: a library whose data the program uses (a C++ class's type information, a global variable)
must be eager, and the link fails saying so.

<output>.lazy-libraries lists the libraries loaded this way, one soname a line, for what needs
to know the program's whole set of libraries (the Debian package's dependencies).
"""

import argparse
import os
import re
import subprocess
import sys


def fail(message):
    sys.stderr.write(f"lazy_link: {message}\n")
    sys.exit(1)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stdout)
        sys.stderr.write(result.stderr)
        sys.exit(result.returncode)
    return result.stdout


def base_name(soname):
    """"libstdc++.so.6" -> "stdc++", "libgtk-3.so.0" -> "gtk-3"."""
    name = os.path.basename(soname)
    if name.startswith("lib"):
        name = name[3:]
    return name.split(".so")[0]


def soname_of(path):
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True).stdout
    match = re.search(r"\(SONAME\)\s+Library soname: \[(.+?)\]", out)
    return match.group(1) if match else None


def needed_of(path):
    out = run(["readelf", "-d", "-W", path])
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)


def load_order(program):
    """The libraries the loader maps for `program`, in its search order: (soname, path)."""
    out = run(["ldd", program])
    order = []
    for line in out.splitlines():
        match = re.match(r"\s*(\S+) => (/\S+) \(0x", line)
        if match:
            order.append((match.group(1), match.group(2)))
    return order


# readelf --dyn-syms -W: "Num: Value Size Type Bind Vis Ndx Name[@version]"
SYMBOL_LINE = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)(?:\s+\(\d+\))?$")


def dynamic_symbols(path):
    """[(type, bind, ndx, name, version, default)] of a file's dynamic symbol table."""
    symbols = []
    for line in run(["readelf", "--dyn-syms", "-W", path]).splitlines():
        match = SYMBOL_LINE.match(line)
        if not match:
            continue
        kind, bind, _vis, ndx, full = match.groups()
        default = "@@" in full
        name, _, version = full.replace("@@", "@").partition("@")
        if name:
            symbols.append((kind, bind, ndx, name, version or None, default))
    return symbols


def library_arguments(command):
    """Indexes of the command's arguments that name shared libraries, with their sonames."""
    driver = command[0]
    found = {}
    for index, argument in enumerate(command):
        path = None
        if argument.startswith("-l:"):
            path = run([driver, f"-print-file-name={argument[3:]}"]).strip()
        elif argument.startswith("-l") and len(argument) > 2:
            path = run([driver, f"-print-file-name=lib{argument[2:]}.so"]).strip()
        elif re.search(r"\.so(\.\d+)*$", argument) and os.path.isfile(argument):
            path = argument
        if path and os.path.isabs(path) and os.path.isfile(path):
            soname = soname_of(path)
            if soname:
                found[index] = soname
    return found


def assembly_name(name):
    return name if re.fullmatch(r"[A-Za-z_.$][A-Za-z0-9_.$]*", name) else '"' + name + '"'


def write_stubs(path, libraries, stubs):
    """libraries: [soname]; stubs: [(name, version, library index)]."""
    out = []
    emit = out.append
    emit("# Written by tools/lazy-link/lazy_link.py at link time: stubs of the functions of the")
    emit("# libraries loaded at first use. See that script for how they work.")
    emit("\t.section .note.GNU-stack,\"\",@progbits")
    emit("\t.section .rodata.corvia_lazy,\"a\",@progbits")
    for index, soname in enumerate(libraries):
        emit(f".Llibrary_name{index}:\n\t.asciz \"{soname}\"")
    for index, (name, version, _) in enumerate(stubs):
        emit(f".Lname{index}:\n\t.asciz \"{name}\"")
        if version:
            emit(f".Lversion{index}:\n\t.asciz \"{version}\"")
    # Library records {soname, handle} and symbol records {name, version, library, slot}: the
    # layout of LazyLibrary and LazySymbol in lazy_bind.cpp.
    emit("\t.data")
    emit("\t.balign 8")
    for index, _ in enumerate(libraries):
        emit(f".Llibrary{index}:\n\t.quad .Llibrary_name{index}\n\t.quad 0")
    for index, (_, version, library) in enumerate(stubs):
        emit(f".Lsymbol{index}:\n\t.quad .Lname{index}")
        emit(f"\t.quad .Lversion{index}" if version else "\t.quad 0")
        emit(f"\t.quad .Llibrary{library}\n\t.quad .Lslot{index}")
    for index, _ in enumerate(stubs):
        emit(f".Lslot{index}:\n\t.quad .Lthunk{index}")
    emit("\t.text")
    # The common path of a first call: every register that may carry an argument is kept
    # (rax carries the number of vector registers of a variadic call, r10 a static chain), the
    # symbol is bound, then the call goes on to it with the stack exactly as the caller left it.
    emit("\t.p2align 4")
    emit("\t.type corvia_lazy_first_call, @function")
    emit("corvia_lazy_first_call:")
    emit("\t.cfi_startproc")
    emit("\tpushq %rbp")
    emit("\t.cfi_def_cfa_offset 16")
    emit("\t.cfi_offset %rbp, -16")
    emit("\tmovq %rsp, %rbp")
    emit("\t.cfi_def_cfa_register %rbp")
    emit("\tandq $-16, %rsp")
    emit("\tsubq $192, %rsp")
    registers = ["rdi", "rsi", "rdx", "rcx", "r8", "r9", "rax", "r10"]
    for slot, register in enumerate(registers):
        emit(f"\tmovq %{register}, {slot * 8}(%rsp)")
    for slot in range(8):
        emit(f"\tmovdqa %xmm{slot}, {64 + slot * 16}(%rsp)")
    emit("\tmovq %r11, %rdi")
    emit("\tcall corvia_lazy_bind@PLT")
    emit("\tmovq %rax, %r11")
    for slot in range(8):
        emit(f"\tmovdqa {64 + slot * 16}(%rsp), %xmm{slot}")
    for slot, register in enumerate(registers):
        emit(f"\tmovq {slot * 8}(%rsp), %{register}")
    emit("\tmovq %rbp, %rsp")
    emit("\tpopq %rbp")
    emit("\t.cfi_def_cfa %rsp, 8")
    emit("\tjmp *%r11")
    emit("\t.cfi_endproc")
    emit("\t.size corvia_lazy_first_call, .-corvia_lazy_first_call")
    for index, (name, _, _) in enumerate(stubs):
        symbol = assembly_name(name)
        # Hidden: the program's own calls bind to the stub, and no library ever does (even
        # with --export-dynamic, which GModule's flags add).
        emit(f"\t.globl {symbol}\n\t.hidden {symbol}\n\t.type {symbol}, @function")
        emit(f"\t.p2align 3\n{symbol}:\n\t.cfi_startproc\n\tjmp *.Lslot{index}(%rip)\n\t.cfi_endproc")
        emit(f"\t.size {symbol}, .-{symbol}")
        emit(f".Lthunk{index}:\n\tleaq .Lsymbol{index}(%rip), %r11\n\tjmp corvia_lazy_first_call")
    with open(path, "w") as file:
        file.write("\n".join(out) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--eager", required=True, help="base names of the libraries loaded at start, comma-separated")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command or "-o" not in command:
        fail("no link command with -o")
    eager = {name for name in options.eager.split(",") if name}
    output_index = command.index("-o") + 1
    output = command[output_index]

    probe = output + ".probe"
    probe_command = list(command)
    probe_command[output_index] = probe
    run(probe_command)

    order = load_order(probe)
    wanted = {}  # (name, version) of each function the program imports
    for kind, bind, ndx, name, version, _ in dynamic_symbols(probe):
        if ndx == "UND" and bind != "WEAK" and kind in ("FUNC", "NOTYPE", "OBJECT", "TLS", "GNU_IFUNC"):
            wanted[(name, version)] = kind
    # Data the program reads directly is copied into it at start (a copy relocation) and shows
    # as defined, not as undefined: looked for apart.
    for line in run(["readelf", "-r", "-W", probe]).splitlines():
        match = re.search(r"R_X86_64_COPY\s+[0-9a-f]+\s+(\S+)", line)
        if match:
            name, _, version = match.group(1).replace("@@", "@").partition("@")
            wanted[(name, version or None)] = "OBJECT"
    provider = {}
    for soname, path in order:
        for kind, bind, ndx, name, version, default in dynamic_symbols(path):
            if ndx == "UND" or bind == "LOCAL":
                continue
            for key in ((name, version), (name, None)):
                if key in wanted and key not in provider and (key[1] is not None or default or version is None):
                    provider[key] = (soname, kind)

    libraries = []
    stubs = []
    for (name, version), _ in sorted(wanted.items()):
        if (name, version) not in provider:
            continue  # the loader's own (ld-linux) or left to fail at the final link as it would
        soname, kind = provider[(name, version)]
        if base_name(soname) in eager:
            continue
        if kind not in ("FUNC", "GNU_IFUNC"):
            fail(f"{name} is {kind.lower()} of {soname}, which a stub cannot stand for: load {base_name(soname)} at start (--eager)")
        if soname not in libraries:
            libraries.append(soname)
        stubs.append((name, version, libraries.index(soname)))

    stubs_source = output + ".lazy-stubs.S"
    stubs_object = output + ".lazy-stubs.o"
    write_stubs(stubs_source, libraries, stubs)
    run([command[0], "-c", stubs_source, "-o", stubs_object])

    # The final link: the lazy libraries leave the command, the stubs join the objects.
    drop = {index for index, soname in library_arguments(command).items() if base_name(soname) not in eager}
    final = [argument for index, argument in enumerate(command) if index not in drop]
    final.insert(final.index("-o"), stubs_object)
    run(final)

    still = [soname for soname in needed_of(output) if base_name(soname) not in eager]
    if still:
        fail(f"{output} still needs {', '.join(still)} at start")
    with open(output + ".lazy-libraries", "w") as file:
        file.write("".join(soname + "\n" for soname in libraries))


if __name__ == "__main__":
    main()
