#!/usr/bin/env python3
"""Reads the machine code of object files (objdump -drC) and checks that their
floating-point work is the one the result depends on: correctly rounded square
roots, no reciprocal or square-root estimates, no fused multiply-adds, real
calls of logf where asked. With --logf it also checks the kernel's shape, so
that every index pays for its additions instead of hiding them under the calls
of a sweep:

- a loop is found by a backward branch; its body is its header and what
  reaches the branch (on MIPS its delay slot) without passing the header.
  Loops with one header are one loop, loops may hold loops, and every loop is
  judged;
- a call of a function of the same object counts as what that function does
  (its calls and additions, through its own calls); a call of the soft-float
  addition as an addition, a sanitizer's check as nothing;
- a loop that calls and adds must be the kernel's loop over j: its calls in a
  loop of calls (the sweep), its additions in a loop of additions (the chain),
  going round it one run of calls and one of additions, and no loop inside it,
  or function it calls, that calls and adds too. So a sweep cut into chunks,
  each followed by a share of the chain, fails at every depth: unrolled
  chunks have no loop of calls, looped chunks make a loop that calls and adds
  inside the loop over j;
- where floats are added in x87 registers, which keep 80 bits, every loop
  that adds also stores a single-precision float: the store that rounds each
  partial sum;
- each --path names a function (its name without parameters, as objdump -C
  prints it) that must hold such a loop over j, itself or through the
  functions of the object it calls: each of the kernel's ways to the result.

Exits 0 when it finds nothing (or, with --expect KIND, when it finds a fault of
that kind: the code was built to fail the check), 1 otherwise.
"""

import argparse
import re
import subprocess
import sys

# Per architecture (CMAKE_SYSTEM_PROCESSOR): the correctly rounded square
# root, estimates and fused operations (both forbidden), calls, additions,
# branches with their target, the instructions after which control does not
# fall through, and where those are set, x87 additions, single-precision
# stores, any VFP instruction (soft float has none), the branch delay slot.
ARCHES = [
    (r"x86_64|AMD64|amd64", dict(
        sqrt=r"\bv?sqrtss\b",
        estimate=r"\bv?(rsqrt|rcp)(ss|ps)\b",
        fused=r"\bvfn?m(add|sub)",
        call=r"call[lq]?\b",
        add=r"v?add(ss|ps|sd|pd)\b",
        branch=r"j[a-z]+\s+(0x)?(?P<to>[0-9a-f]+) <",
        end=r"((repz|rep|notrack|bnd) )?(jmp|ret)[lq]?\b|ud2|hlt")),
    # x87, or the SSE forms where built with -mfpmath=sse. fsqrt is correctly
    # rounded once its result is stored as a float.
    (r"i[3-6]86", dict(
        sqrt=r"\b(fsqrt|v?sqrtss)\b",
        estimate=r"\bv?(rsqrt|rcp)(ss|ps)\b",
        fused=r"\bvfn?m(add|sub)",
        call=r"call[lq]?\b",
        add=r"v?add(ss|ps|sd|pd)\b",
        x87_add=r"fi?add[lsp]?\b",
        float_store=r"fstp?s\b",
        branch=r"j[a-z]+\s+(0x)?(?P<to>[0-9a-f]+) <",
        end=r"((repz|rep|notrack|bnd) )?(jmp|ret)[lq]?\b|ud2|hlt")),
    (r"aarch64|arm64", dict(
        sqrt=r"\bfsqrt\s+s[0-9]",
        estimate=r"\b(frsqrte|frsqrts|frecpe|frecps)\b",
        fused=r"\b(fn?madd|fn?msub|fmla|fmls)\b",
        call=r"blr?\b",
        add=r"faddp?\b",
        branch=r"(b|b\.[a-z]+|cbn?z|tbn?z)\s+([^<]*, )?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b|br|ret)(\s|$)")),
    # VFP (armhf) or soft float (armel: additions are calls of __aeabi_fadd,
    # square roots calls of sqrtf); ARM and Thumb forms.
    (r"arm.*", dict(
        sqrt=r"\bvsqrt\.f32\b",
        estimate=r"\bv(rsqrt|recp)[es]\.f[0-9]+",
        fused=r"\bv(fn?m[as]|n?ml[as])\.f[0-9]+",
        call=r"blx?\b",
        add=r"vadd\.f(32|64)\b",
        branch=r"(b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?|cbn?z)(\.[nw])?\s+"
               r"([^<]*, )?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b(\.[nw])?|bx)\s|(pop|ldm[a-z]*(\.w)?)\s.*pc\}|(ldr|mov)(\.w)?\s+pc,",
        fpu=r"\bv[a-z]+\.f(32|64)\b")),
    # Scalar, VSX and AltiVec forms; a call through the GOT is mtctr, bctrl.
    (r"ppc64le|powerpc64le", dict(
        sqrt=r"\b(fsqrts|xssqrtsp)\b",
        estimate=r"\b(frsqrtes?|fres?|x[sv]rsqrte[sd]p|x[sv]re[sd]p|vrsqrtefp|vrefp)\b",
        fused=r"\b(fn?m(add|sub)s?|x[sv]n?m(add|sub)[am][sd]p|vmaddfp|vnmsubfp)\b",
        call=r"(bl|bctrl|bcctrl)\b",
        add=r"(fadds?|x[sv]add[sd]p|vaddfp)\b",
        branch=r"b(eq|ne|lt|le|gt|ge|so|ns|un|nu|dnz|dz)?[+-]?\s+(cr[0-7],)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b|ba|blr|bctr|trap)\b")),
    # Register, storage and vector forms; branches are the j and br mnemonics
    # and the compare-and-branch ones (cij, crj, clgrj ...).
    (r"s390x", dict(
        sqrt=r"\b(sqebr?|wfsqsb|vfsqsb)\b",
        estimate=r"$^",
        fused=r"\b(m[as][ed]br?|[wv]fn?m[as][sd]b)\b",
        call=r"(brasl?|basr?)\b",
        add=r"(aebr?|adbr?|[wv]fa[sd]b)\b",
        branch=r"(j[a-z]*|br[a-z]*|c[a-z]*j[a-z]*)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(j|jg|br)\s")),
    # The instruction after a branch, its delay slot, runs in the branch's path.
    (r"mips.*", dict(
        sqrt=r"\bsqrt\.s\b",
        estimate=r"\b((rsqrt|recip)\.[sd]|(frsqrt|frcp)\.[wd])\b",
        fused=r"\b((n?madd|n?msub|maddf|msubf)\.[sd]|(fmadd|fmsub)\.[wd])\b",
        call=r"(jalr?|jalrc|jialc|bal|balc|bgezal|bltzal)\b",
        add=r"add\.[sd]\b",
        branch=r"(b[a-z0-9]*|j)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b|j|jr|jr\.hb)\s",
        delay_slot=4)),
    # A call is call, jal, or auipc and jalr; the vector forms where built for V.
    (r"riscv64", dict(
        sqrt=r"\bfsqrt\.s\b",
        estimate=r"\b(vfrsqrt7|vfrec7)\b",
        fused=r"\b(fn?m(add|sub)\.[sd]|vfn?m(acc|sac|add|sub))\b",
        call=r"(call|jalr?|tail)\b",
        add=r"(fadd\.[sd]|vfadd\.v[vf])\b",
        branch=r"(b[a-z]+|j)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(j|jr|ret|tail)\b")),
]

FUNCTION = re.compile(r"^([0-9a-f]+) <(?!\.L)(.*)>:$")  # not riscv64's local labels
INSN = re.compile(r"^ *([0-9a-f]+):\s+(.*)$")
RELOC = re.compile(r"^\s*[0-9a-f]+:\s+R_[A-Za-z0-9_]+\s+(.*\S)\s*$")
SANITIZER = re.compile(r"_*(tsan|asan|ubsan|sanitizer)_")
SOFT_FLOAT_ADD = {"__aeabi_fadd", "__addsf3"}
# Calls that do not return: the sanitizers' reports, the stack protector's.
NO_RETURN = re.compile(r"__asan_report_|__ubsan_handle_.*_abort$|__stack_chk_fail$|abort$")


def rules_for(arch):
    for pattern, rules in ARCHES:
        if re.fullmatch(pattern, arch):
            rules = dict(rules)
            # Instruction forms match from the start of the text.
            for key in ("call", "add", "branch", "end", "x87_add", "float_store"):
                if key in rules:
                    rules[key] = re.compile(rules[key])
            return rules
    sys.exit(f"no rule for the machine code of {arch}")


def bare(symbol):
    """A symbol without its addend or version: logf-0x4, logf@GLIBC_2.27."""
    return re.sub(r"([-+]0x[0-9a-f]+|@.*)$", "", symbol.strip())


def parse(code, rules):
    """The functions of objdump's text: name -> list of instructions, each a
    dict of address, text and the symbols of the relocations after it."""
    functions = {}
    insns = None
    for line in code.splitlines():
        if m := FUNCTION.match(line):
            insns = functions.setdefault(m.group(2), [])
        elif insns and (m := RELOC.match(line)):
            insns[-1]["relocs"].append(bare(m.group(1)))
        elif insns is not None and (m := INSN.match(line)):
            insns.append(dict(at=int(m.group(1), 16), text=m.group(2), relocs=[]))
    return functions


def classify(functions, rules):
    """Gives each instruction a kind: c (a call), a (an addition), x (an x87
    addition), s (a single-precision store), m (a call of a function of the
    object that both calls and adds), - (other); and each call its target."""
    x87_add, store = rules.get("x87_add"), rules.get("float_store")
    for fn, insns in functions.items():
        lo, hi = (insns[0]["at"], insns[-1]["at"]) if insns else (0, -1)
        for i, insn in enumerate(insns):
            text, kind, insn["to"], callee = insn["text"], "-", None, None
            named = [s for s in insn["relocs"] if not s.startswith("*ABS*")]
            shown = m.group(1) if (m := re.search(r" <(.*)>(\s|$)", text)) else ""
            if rules["call"].match(text):
                kind = "c"
                # The relocation after the call, or after the instruction that
                # loads its address (riscv64's auipc, MIPS's load), names it.
                if not named and i > 0:
                    named = [s for s in insns[i - 1]["relocs"] if not s.startswith("*ABS*")]
                callee = named[0] if named else shown if "+0x" not in shown else None
            elif x87_add and x87_add.match(text):
                kind = "x"
            elif rules["add"].match(text):
                kind = "a"
            elif store and store.match(text):
                kind = "s"
            elif m := rules["branch"].match(text):
                to = int(m.group("to"), 16)
                # riscv64's objdump names a target by its local label (.L61).
                target = named[0] if named else re.sub(r"\+0x[0-9a-f]+$", "", shown)
                if lo <= to <= hi and (target == fn or target.startswith(".L")):
                    insn["to"] = to
                else:  # a jump into another function: a tail call
                    kind, callee = "c", named[0] if named else shown if "+0x" not in shown else None
            elif named and rules["end"].match(text):
                kind, callee = "c", named[0]  # a tail call through the GOT
            insn["kind"], insn["callee"] = kind, callee

    # What each function does, through the calls of the object's functions
    # it makes: c where it runs code from elsewhere, a where it adds.
    # Repeated until nothing changes.
    def own(insns):
        kinds = set()
        for insn in insns:
            callee = insn["callee"]
            if insn["kind"] in "ax":
                kinds.add("a")
            elif insn["kind"] == "c" and callee in SOFT_FLOAT_ADD:
                kinds.add("a")
            elif insn["kind"] == "c" and (callee is None or callee not in names
                                          and not SANITIZER.match(callee)):
                kinds.add("c")
        return kinds

    by_name = {bare(re.sub(r"\(.*", "", n)): n for n in functions}
    names = set(functions) | set(by_name)
    does = {name: own(insns) for name, insns in functions.items() if insns}
    changed = True
    while changed:
        changed = False
        for name, insns in functions.items():
            for insn in insns:
                callee = by_name.get(insn["callee"], insn["callee"])
                if insn["kind"] == "c" and callee in does and not does[callee] <= does[name]:
                    does[name] |= does[callee]
                    changed = True
    for insns in functions.values():
        for insn in insns:
            callee = by_name.get(insn["callee"], insn["callee"])
            if insn["kind"] != "c" or callee is None:
                continue
            if SANITIZER.match(callee):
                insn["kind"] = "-"
            elif callee in SOFT_FLOAT_ADD:
                insn["kind"] = "a"
            elif callee in does:
                d = does[callee]
                insn["kind"] = "m" if d == {"a", "c"} else "a" if d == {"a"} else "c" if d else "-"
                insn["callee"] = callee
    return does


def sccs(nodes, succs):
    """The strongly connected components of the graph on nodes (Tarjan's,
    without recursion) that hold a cycle."""
    index, low, on_stack, stack, found, counter = {}, {}, set(), [], [], 0
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(succs[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            v, it = work[-1]
            for w in it:
                if w not in nodes:
                    continue
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(succs[w])))
                    break
                if w in on_stack:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    component = set()
                    while True:
                        w = stack.pop()
                        on_stack.discard(w)
                        component.add(w)
                        if w == v:
                            break
                    if len(component) > 1 or v in succs[v]:
                        found.append(component)
    return found


def loops_of(insns, rules):
    """The loops of one function, each the set of its instructions' indices:
    a loop is a cycle of the flow graph with all that cycles with it; the
    loops inside it are those left once the edges back to its entries (the
    instructions reached from outside it) are cut. So a loop entered in its
    middle, as compilers lay out many, is still one loop."""
    delay = rules.get("delay_slot", 0)
    index = {insn["at"]: i for i, insn in enumerate(insns)}
    succs = [set() for _ in insns]
    falls, stops_at = False, None
    for i, insn in enumerate(insns):
        if falls:
            succs[i - 1].add(i)
        falls = True
        if insn["to"] in index:
            # The branch's path goes on after its delay slot.
            succs[index.get(insn["at"] + delay, i)].add(index[insn["to"]])
        if rules["end"].match(insn["text"]) or NO_RETURN.match(insn["callee"] or ""):
            if delay:
                stops_at = insn["at"] + delay
            else:
                falls = False
        elif insn["at"] == stops_at:
            falls = False

    # Only what runs: code after a call that does not return is padding.
    reached, work = {0}, [0]
    while work:
        for w in succs[work.pop()] - reached:
            reached.add(w)
            work.append(w)
    loops, work = [], [(reached, succs)]
    while work:
        nodes, graph = work.pop()
        for body in sccs(nodes, graph):
            loops.append(body)
            entries = {w for v in reached - body for w in succs[v] if w in body}
            if 0 in body:
                entries.add(0)
            inner = [set(w for w in graph[v] if w not in entries) if v in body else set()
                     for v in range(len(insns))]
            work.append((body, inner))
    return sorted(loops, key=min)


def judge(name, functions, rules, paths):
    """The faults of one object's code: (kind, text) pairs."""
    faults = []
    classify(functions, rules)
    judged = {}  # function -> each loop's verdict: calls, adds, sweep then chain or None
    for fn, insns in functions.items():
        judged[fn] = []
        loops = loops_of(insns, rules)
        for body in loops:
            kinds = [insns[i]["kind"] for i in sorted(body)]
            calls = sum(k in "cm" for k in kinds)
            adds = sum(k in "axm" for k in kinds)
            inner = [b for b in loops if b < body]
            where = f"{name}: {fn}: the loop at {insns[min(body)]['at']:#x}..{insns[max(body)]['at']:#x}"
            calling_loop = adding_loop = False
            holds_mixed = "m" in kinds
            for b in inner:
                k = {insns[i]["kind"] for i in b}
                c, a = bool(k & set("cm")), bool(k & set("axm"))
                calling_loop |= c and not a
                adding_loop |= a and not c
                holds_mixed |= c and a
            if "x" in kinds and "s" not in kinds:
                faults.append(("unrounded", f"{where} adds in x87 registers and stores no float: "
                                            "partial sums not rounded to single precision"))
            verdict = "calls" if calls and not adds else "adds" if adds and not calls else None
            if calls and adds:
                # Going round the loop: how often calls and additions take turns.
                run = [("c" if k in "cm" else "a") for k in kinds if k in "cmax"]
                turns = sum(x != y for x, y in zip(run, run[1:] + run[:1]))
                why = []
                if holds_mixed:
                    why.append("it holds a loop or calls a function that calls and adds too")
                if not calling_loop:
                    why.append("its calls are not in a loop of their own")
                if not adding_loop:
                    why.append("its additions are not in a loop of their own")
                if turns > 2:
                    why.append(f"its calls and additions take {turns} turns")
                verdict = "sweep then chain"
                if why:
                    verdict = None
                    faults.append(("overlap", f"{where} makes {calls} calls and {adds} floating-point "
                                              f"additions: additions overlapped with the sweep "
                                              f"({'; '.join(why)})"))
            judged[fn].append(verdict)

    # Each named way to the result holds the loop over j, itself or in what
    # it calls of the object.
    for path in paths:
        roots = [fn for fn in functions if re.sub(r"\(.*", "", fn) == path]
        if not roots:
            faults.append(("shape", f"{name}: no function {path}"))
            continue
        seen, work = set(), list(roots)
        while work:
            fn = work.pop()
            if fn not in seen and fn in functions:
                seen.add(fn)
                work.extend(i["callee"] for i in functions[fn] if i["callee"])
        if not any("sweep then chain" in judged[fn] for fn in seen):
            faults.append(("shape", f"{name}: {path} holds no loop of a sweep loop then a chain loop"))
    verdicts = [v for fn in functions for v in judged[fn]]
    if "calls" not in verdicts or "adds" not in verdicts:
        faults.append(("shape", f"{name}: found {verdicts.count('calls')} loops that only call and "
                                f"{verdicts.count('adds')} that only add; expected both kinds"))
    return faults


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--objdump", default="objdump")
    p.add_argument("--arch", required=True, help="CMAKE_SYSTEM_PROCESSOR of the code")
    p.add_argument("--logf", action="store_true",
                   help="the code calls logf and has the kernel's shape")
    p.add_argument("--sqrtf-call-ok", action="store_true",
                   help="a call of the C library's sqrtf, correctly rounded too, may stand for "
                        "the instruction (code built with errno handling)")
    p.add_argument("--path", action="append", default=[],
                   help="a function that must hold the loop over j (repeatable)")
    p.add_argument("--expect", metavar="KIND",
                   help="the code was built to fail the check with a fault of this kind: "
                        "sqrt, estimate, fused, logf, overlap, unrounded, shape")
    p.add_argument("objects", nargs="+")
    args = p.parse_args()
    rules = rules_for(args.arch)

    faults = []
    for obj in args.objects:
        run = subprocess.run([args.objdump, "-drC", "--no-show-raw-insn", obj],
                             capture_output=True, text=True)
        if run.returncode != 0 or not run.stdout:
            sys.exit(f"{args.objdump} could not read {obj}: {run.stderr.strip()}")
        code, name = run.stdout, obj.rsplit("/", 1)[-1]
        # Soft-float ARM code has no square-root instruction: it calls sqrtf.
        sqrtf_ok = args.sqrtf_call_ok or ("fpu" in rules and not re.search(rules["fpu"], code))
        if not re.search(rules["sqrt"], code) and not (
                sqrtf_ok and re.search(r"\bsqrtf([-+@\s]|$)", code, re.M)):
            faults.append(("sqrt", f"{name}: no correctly rounded single-precision square root"))
        for kind in ("estimate", "fused"):
            if m := re.search(rf"\s({rules[kind]})", code):
                faults.append((kind, f"{name}: {m.group(1)} ({'an estimate' if kind == 'estimate' else 'a fused multiply-add'})"))
        if args.logf:
            if "logf" not in code:
                faults.append(("logf", f"{name}: no call of logf"))
            faults += judge(name, parse(code, rules), rules, args.path)

    for kind, text in faults:
        print(f"{kind}: {text}")
    if args.expect:
        if any(kind == args.expect for kind, _ in faults):
            print(f"rejected as it should be: a fault of kind {args.expect}")
            return 0
        print(f"the check accepted code built to fail it with a fault of kind {args.expect}: "
              f"{' '.join(args.objects)}")
        return 1
    if faults:
        print("floating-point code that is not the program's")
        return 1
    print(f"ok: {' '.join(o.rsplit('/', 1)[-1] for o in args.objects)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
