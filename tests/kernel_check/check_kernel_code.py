#!/usr/bin/env python3
"""Reads the machine code of object files (objdump -drC) and checks that their
floating-point work is the one the result depends on: correctly rounded square
roots, no reciprocal or square-root estimates, no fused multiply-adds, and with
--logf real calls of logf and the kernel's shape, so that every index pays for
its additions instead of hiding them under the calls of a sweep:

- a loop is a cycle of the flow graph with all that cycles with it; the loops
  inside it are those left once the edges back to its entries are cut, so a
  loop entered in its middle, as compilers lay many out, is one loop;
- a call of a function of the object counts as what that function does, a
  call of the soft-float addition as an addition, a sanitizer's as nothing;
- a loop that calls and adds must be the kernel's loop over j: its calls in
  one loop that only calls (the sweep; outside it at most the steps left over
  from unrolling it), its additions in loops that only add (the chain) or in
  calls of functions of the object that hold one, one run of each going round
  it, and nothing inside it, loop or function called, that calls and adds
  too. A sweep cut into chunks, each followed by a share
  of the chain, fails whatever the depth: unrolled chunks have no loop of
  calls, looped chunks are a loop that calls and adds inside the loop over j,
  chunks the compiler lays out one after the other are loops of calls;
- where floats are added in x87 registers, which keep 80 bits, every loop
  that adds stores a float too: the store that rounds each partial sum;
- each --path names a function as objdump -C prints it without its parameter
  list (work_block; void (anonymous namespace)::run_block<true, true>) that
  must hold such a loop over j, itself or in a function of the object it
  calls: one for each way the kernel can take to the result;
- each --chain NAME:UNIT names a function that must hold a chain on that unit:
  x87, a loop whose additions are all x87 ones and which stores a float (the
  rounding); sse, a loop whose additions are all single-precision SSE ones
  (addss, which rounds by itself) and which stores no float, its sum kept in
  a register.

Exits 0 when it finds nothing, or with --expect KIND when it finds a fault of
that kind (the code was built to fail the check); 1 otherwise.
"""

import argparse
import re
import subprocess
import sys

# Per architecture (CMAKE_SYSTEM_PROCESSOR): the correctly rounded square
# root; estimates and fused operations, both forbidden; the forms of calls,
# additions, branches (with their target) and instructions after which control
# does not fall through; where they apply, x87 additions, single-precision
# stores, any VFP instruction (soft float has none) and the branch delay slot.
X86 = dict(sqrt=r"\bv?sqrtss\b", estimate=r"\bv?(rsqrt|rcp)(ss|ps)\b", fused=r"\bvfn?m(add|sub)",
           call=r"call[lq]?\b", add=r"v?add(ss|ps|sd|pd)\b",
           branch=r"j[a-z]+\s+(0x)?(?P<to>[0-9a-f]+) <",
           end=r"((repz|rep|notrack|bnd) )?(jmp|ret)[lq]?\b|ud2|hlt")
ARCHES = {
    r"x86_64|AMD64|amd64": X86,
    # x87, or SSE where built with -mfpmath=sse. fsqrt is correctly rounded
    # once its result is stored as a float.
    # Its single-precision SSE addition, and a store of an SSE register's float.
    r"i[3-6]86": dict(X86, sqrt=r"\b(fsqrt|v?sqrtss)\b", x87_add=r"fi?add[lsp]?\b",
                      float_store=r"fstp?s\b", sse_add=r"v?addss\b",
                      sse_store=r"v?movss\s+%xmm[0-9]+,[^%]"),
    r"aarch64|arm64": dict(
        sqrt=r"\bfsqrt\s+s[0-9]", estimate=r"\b(frsqrte|frsqrts|frecpe|frecps)\b",
        fused=r"\b(fn?madd|fn?msub|fmla|fmls)\b", call=r"blr?\b", add=r"faddp?\b",
        branch=r"(b|b\.[a-z]+|cbn?z|tbn?z)\s+([^<]*, )?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b|br|ret)(\s|$)"),
    # VFP (armhf) or soft float (armel: additions are calls of __aeabi_fadd,
    # square roots calls of sqrtf); ARM and Thumb forms.
    r"arm.*": dict(
        sqrt=r"\bvsqrt\.f32\b", estimate=r"\bv(rsqrt|recp)[es]\.f[0-9]+",
        fused=r"\bv(fn?m[as]|n?ml[as])\.f[0-9]+", call=r"blx?\b", add=r"vadd\.f(32|64)\b",
        branch=r"(b(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?|cbn?z)(\.[nw])?\s+"
               r"([^<]*, )?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b(\.[nw])?|bx)\s|(pop|ldm[a-z]*(\.w)?)\s.*pc\}|(ldr|mov)(\.w)?\s+pc,",
        fpu=r"\bv[a-z]+\.f(32|64)\b"),
    # Scalar, VSX and AltiVec forms; a call through the GOT is mtctr, bctrl.
    r"ppc64le|powerpc64le": dict(
        sqrt=r"\b(fsqrts|xssqrtsp)\b",
        estimate=r"\b(frsqrtes?|fres?|x[sv]rsqrte[sd]p|x[sv]re[sd]p|vrsqrtefp|vrefp)\b",
        fused=r"\b(fn?m(add|sub)s?|x[sv]n?m(add|sub)[am][sd]p|vmaddfp|vnmsubfp)\b",
        call=r"(bl|bctrl|bcctrl)\b", add=r"(fadds?|x[sv]add[sd]p|vaddfp)\b",
        branch=r"b(eq|ne|lt|le|gt|ge|so|ns|un|nu|dnz|dz)?[+-]?\s+(cr[0-7],)?(0x)?"
               r"(?P<to>[0-9a-f]+) <",
        end=r"(b|ba|blr|bctr|trap)\b"),
    # Register, storage and vector forms; branches are the j and br mnemonics
    # and the compare-and-branch ones (cij, crj, clgrj ...).
    r"s390x": dict(
        sqrt=r"\b(sqebr?|wfsqsb|vfsqsb)\b", estimate=r"(?!)",
        fused=r"\b(m[as][ed]br?|[wv]fn?m[as][sd]b)\b", call=r"(brasl?|basr?)\b",
        add=r"(aebr?|adbr?|[wv]fa[sd]b)\b",
        branch=r"(j[a-z]*|br[a-z]*|c[a-z]*j[a-z]*)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(j|jg|br)\s"),
    # The instruction after a branch, its delay slot, runs in the branch's path.
    r"mips.*": dict(
        sqrt=r"\bsqrt\.s\b", estimate=r"\b((rsqrt|recip)\.[sd]|(frsqrt|frcp)\.[wd])\b",
        fused=r"\b((n?madd|n?msub|maddf|msubf)\.[sd]|(fmadd|fmsub)\.[wd])\b",
        call=r"(jalr?|jalrc|jialc|bal|balc|bgezal|bltzal)\b", add=r"add\.[sd]\b",
        branch=r"(b[a-z0-9]*|j)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(b|j|jr|jr\.hb)\s", delay_slot=4),
    # A call is call, jal, or auipc and jalr; the vector forms where built for V.
    r"riscv64": dict(
        sqrt=r"\bfsqrt\.s\b", estimate=r"\b(vfrsqrt7|vfrec7)\b",
        fused=r"\b(fn?m(add|sub)\.[sd]|vfn?m(acc|sac|add|sub))\b",
        call=r"(call|jalr?|tail)\b", add=r"(fadd\.[sd]|vfadd\.v[vf])\b",
        branch=r"(b[a-z]+|j)\s+([^<]*,)?(0x)?(?P<to>[0-9a-f]+) <",
        end=r"(j|jr|ret|tail)\b"),
}

FUNCTION = re.compile(r"^[0-9a-f]+ <(?!\.L)(.*)>:$")  # not riscv64's local labels (.L61)
INSN = re.compile(r"^ *([0-9a-f]+):\s+(.*)$")
RELOC = re.compile(r"^\s*[0-9a-f]+:\s+R_[A-Za-z0-9_]+\s+(.*\S)\s*$")
SHOWN = re.compile(r" <(.*)>(\s|$)")  # the symbol objdump names a target by
SANITIZER = re.compile(r"_*(tsan|asan|ubsan|sanitizer)_")
SOFT_FLOAT_ADD = {"__aeabi_fadd", "__addsf3"}
# Calls that do not return: the sanitizers' reports, the stack protector's.
NO_RETURN = re.compile(r"__asan_report_|__ubsan_handle_.*_abort$|__stack_chk_fail(_local)?$|abort$")


def parse(code):
    """objdump's text as functions: name -> instructions, each with its
    address, text and the symbols of the relocations after it."""
    functions, insns = {}, None
    for line in code.splitlines():
        if m := FUNCTION.match(line):
            insns = functions.setdefault(m.group(1), [])
        elif insns and (m := RELOC.match(line)):
            # Without its addend or version: logf-0x4, logf@GLIBC_2.27.
            symbol = re.sub(r"([-+]0x[0-9a-f]+|@.*)$", "", m.group(1))
            if not symbol.startswith("*ABS*"):
                insns[-1]["relocs"].append(symbol)
        elif insns is not None and (m := INSN.match(line)):
            insns.append(dict(at=int(m.group(1), 16), text=m.group(2), relocs=[]))
    return {name: insns for name, insns in functions.items() if insns}


def classify(functions, rules):
    """Gives each instruction a kind: c (a call), a (an addition), x (an x87
    addition), s (a float store), m (a call of a function of the object that
    calls and adds), - (other); a call its callee, an inner branch its target."""
    for fn, insns in functions.items():
        lo, hi = insns[0]["at"], insns[-1]["at"]
        for i, insn in enumerate(insns):
            text, kind, insn["to"] = insn["text"], "-", None
            shown = m.group(1) if (m := SHOWN.search(text)) else ""
            # A callee is named by the relocation after the call (or, for
            # riscv64's auipc and MIPS's load of the address, the one before).
            named = insn["relocs"] or (insns[i - 1]["relocs"] if i else [])
            callee = named[0] if named else None if "+0x" in shown else shown or None
            if re.match(rules["call"], text):
                kind = "c"
            elif re.match(rules.get("x87_add", "(?!)"), text):
                kind = "x"
            elif re.match(rules["add"], text):
                kind = "a"
            elif re.match(rules.get("float_store", "(?!)"), text):
                kind = "s"
            elif m := re.match(rules["branch"], text):
                to = int(m.group("to"), 16)
                target = re.sub(r"\+0x[0-9a-f]+$", "", shown)
                target = insn["relocs"][0] if insn["relocs"] else target
                if lo <= to <= hi and (target == fn or target.startswith(".L")):
                    insn["to"] = to
                else:  # into another function: a tail call
                    kind, callee = "c", insn["relocs"][0] if insn["relocs"] else target
            elif insn["relocs"] and re.match(rules["end"], text):
                kind, callee = "c", insn["relocs"][0]  # a tail call through the GOT
            insn["kind"], insn["callee"] = kind, callee if kind == "c" else None

    # What each function does, through its calls of the object's functions:
    # c where it runs code from elsewhere, a where it adds.
    def own(insn):
        callee = insn["callee"] or ""
        if insn["kind"] in "ax" or callee in SOFT_FLOAT_ADD:
            return {"a"}
        # A call that does not return (the stack protector's) ends the work.
        is_other = (insn["kind"] == "c" and callee not in functions
                    and not SANITIZER.match(callee) and not NO_RETURN.match(callee))
        return {"c"} if is_other else set()

    does = {fn: set().union(*map(own, insns)) for fn, insns in functions.items()}
    changed = True
    while changed:
        changed = False
        for fn, insns in functions.items():
            for callee in {i["callee"] for i in insns} & set(functions):
                if not does[callee] <= does[fn]:
                    does[fn] |= does[callee]
                    changed = True
    for insn in (i for insns in functions.values() for i in insns if i["kind"] == "c"):
        callee = insn["callee"] or ""
        if SANITIZER.match(callee):
            insn["kind"] = "-"
        elif callee in SOFT_FLOAT_ADD:
            insn["kind"] = "a"
        elif callee in functions:
            d = does[callee]
            insn["kind"] = "m" if d == {"a", "c"} else "a" if d == {"a"} else "c" if d else "-"


def cycles(nodes, succs):
    """The strongly connected components on nodes that hold a cycle (Tarjan's,
    without recursion: a function has thousands of instructions)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    for root in sorted(nodes):
        if root in index:
            continue
        work = [(root, iter(succs[root]))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            v, it = work[-1]
            for w in (w for w in it if w in nodes):
                if w not in index:
                    index[w] = low[w] = len(index)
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
                    component = {stack.pop()}
                    while v not in component:
                        component.add(stack.pop())
                    on_stack -= component
                    if len(component) > 1 or v in succs[v]:
                        found.append(component)
    return found


def loops_of(insns, rules):
    """The loops of one function, each the set of its instructions' indices."""
    delay = rules.get("delay_slot", 0)
    index = {insn["at"]: i for i, insn in enumerate(insns)}
    succs = [set() for _ in insns]
    falls, stops_at = False, None
    for i, insn in enumerate(insns):
        if falls:
            succs[i - 1].add(i)
        falls = True
        if insn["to"] in index:  # the branch's path goes on after its delay slot
            succs[index.get(insn["at"] + delay, i)].add(index[insn["to"]])
        if re.match(rules["end"], insn["text"]) or NO_RETURN.match(insn["callee"] or ""):
            stops_at, falls = (insn["at"] + delay, True) if delay else (None, False)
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
        for body in cycles(nodes, graph):
            loops.append(body)
            entries = {w for v in reached - body for w in succs[v] if w in body} | ({0} & body)
            work.append((body, [graph[v] - entries for v in range(len(insns))]))
    return loops


def holds_chain(insns, body, unit, rules):
    """Whether a loop of a function is a chain on the unit, as --chain says."""
    kinds = [insns[i]["kind"] for i in body]
    texts = [insns[i]["text"] for i in body]
    adds = [t for t, k in zip(texts, kinds) if k in "ax"]
    if not adds or any(k in "cm" for k in kinds):
        return False
    if unit == "x87":
        return "a" not in kinds and "s" in kinds
    return (all(re.match(rules.get("sse_add", "(?!)"), t) for t in adds) and "s" not in kinds
            and not any(re.match(rules.get("sse_store", "(?!)"), t) for t in texts))


def judge(name, functions, rules, paths, chains):
    """The faults of the shape of one object's code: (kind, text) pairs."""
    faults, kernel_loops = [], set()
    classify(functions, rules)
    only_calls = only_adds = 0
    loops_by_fn = {fn: loops_of(insns, rules) for fn, insns in functions.items()}
    # The functions that hold a chain of their own: a loop that only adds
    # (i386's kernel calls the chain of the processor's unit for each index).
    chains_of_own = {fn for fn, loops in loops_by_fn.items()
                     if any({functions[fn][i]["kind"] for i in b} & set("ax")
                            and not {functions[fn][i]["kind"] for i in b} & set("cm")
                            for b in loops)}
    for fn, insns in functions.items():
        loops = loops_by_fn[fn]
        for body in loops:
            kinds = [insns[i]["kind"] for i in sorted(body)]
            calls, adds = sum(k in "cm" for k in kinds), sum(k in "axm" for k in kinds)
            first, last = insns[min(body)]["at"], insns[max(body)]["at"]
            where = f"{name}: {fn}: the loop at {first:#x}..{last:#x}"
            if "x" in kinds and "s" not in kinds:
                faults.append(("unrounded", f"{where} adds in x87 registers and stores no float: "
                                            "partial sums not rounded to single precision"))
            only_calls += bool(calls and not adds)
            only_adds += bool(adds and not calls)
            if not (calls and adds):
                continue
            inner = {}  # the loops inside it by what they do: (calls, adds)
            for b in (b for b in loops if b < body):
                k = {insns[i]["kind"] for i in b}
                inner.setdefault((bool(k & set("cm")), bool(k & set("axm"))), []).append(b)
            # The sweep: the outermost loops that only call, and the calls
            # outside them, which may only be the steps left over from
            # unrolling it, fewer than it makes going round once.
            calling = inner.get((True, False), [])
            sweeps = [b for b in calling if not any(b < o for o in calling)]
            in_sweep = sum(insns[i]["kind"] == "c" for i in sweeps[0]) if sweeps else 0
            # Going round the loop: how often calls and additions take turns.
            run = ["c" if k in "cm" else "a" for k in kinds if k in "cmax"]
            turns = sum(x != y for x, y in zip(run, run[1:] + run[:1]))
            why = [text for fault, text in [
                ("m" in kinds or (True, True) in inner,
                 "it holds a loop or calls a function that calls and adds too"),
                (len(sweeps) != 1, f"its calls are in {len(sweeps)} loops that only call, not one"),
                (len(sweeps) == 1 and calls - in_sweep >= in_sweep,
                 f"{calls - in_sweep} of its calls are outside its loop of calls"),
                ((False, True) not in inner and not any(
                    insns[i]["kind"] == "a" and insns[i]["callee"] in chains_of_own for i in body),
                 "its additions are not in a loop of their own"),
                (turns > 2, f"its calls and additions take {turns} turns")] if fault]
            if why:
                faults.append(("overlap", f"{where} makes {calls} calls and {adds} floating-point "
                                          "additions: additions overlapped with the sweep "
                                          f"({'; '.join(why)})"))
            else:
                kernel_loops.add(fn)
    if not (only_calls and only_adds):
        faults.append(("shape", f"{name}: found {only_calls} loops that only call and {only_adds} "
                                "that only add; expected both kinds"))

    # Each way to the result holds the loop over j, itself or in the
    # functions of the object it calls.
    for path in paths:
        work = [fn for fn in functions if re.sub(r"\((?!anonymous namespace\)).*", "", fn) == path]
        if not work:
            faults.append(("shape", f"{name}: no function {path}"))
        seen = set()
        while work:
            seen.add(fn := work.pop())
            work += {i["callee"] for i in functions[fn]} & set(functions) - seen
        if seen and not seen & kernel_loops:
            faults.append(("shape", f"{name}: {path} holds no loop of a sweep then a chain"))

    # Each chain on the unit it names.
    for chain in chains:
        fn_name, unit = chain.split(":")
        fns = [fn for fn in functions if re.sub(r"\(.*", "", fn) == fn_name]
        if not fns:
            faults.append(("chain", f"{name}: no function {fn_name}: its {unit} chain is missing"))
        for fn in fns:
            insns = functions[fn]
            if not any(holds_chain(insns, body, unit, rules) for body in loops_of(insns, rules)):
                what = ("adds in x87 registers alone and stores the rounded float" if unit == "x87"
                        else "adds by single-precision SSE additions alone, its sum in a register")
                faults.append(("chain", f"{name}: {fn}: not the {unit} chain: no loop {what}"))
    return faults


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--objdump", default="objdump")
    p.add_argument("--arch", required=True, help="CMAKE_SYSTEM_PROCESSOR of the code")
    p.add_argument("--logf", action="store_true",
                   help="the code calls logf and has the kernel's shape")
    p.add_argument("--sqrtf-call-ok", action="store_true",
                   help="a call of the C library's sqrtf, correctly rounded too, may stand for the "
                        "instruction (code built with errno handling)")
    p.add_argument("--path", action="append", default=[],
                   help="a function that must hold the loop over j (repeatable)")
    p.add_argument("--chain", action="append", default=[], metavar="NAME:UNIT",
                   help="with --logf, a function that must hold a chain on the unit, x87 or sse "
                        "(repeatable)")
    p.add_argument("--expect", metavar="KIND",
                   help="the code was built to fail the check with a fault of this kind: "
                        "sqrt, estimate, fused, logf, overlap, unrounded, shape, chain")
    p.add_argument("objects", nargs="+")
    args = p.parse_args()
    for chain in args.chain:
        if not re.fullmatch(r"[^:]+:(x87|sse)", chain):
            p.error(f"--chain {chain}: not NAME:x87 or NAME:sse")
    if args.chain and not args.logf:
        p.error("--chain needs --logf")
    rules = next((r for arch, r in ARCHES.items() if re.fullmatch(arch, args.arch)), None)
    if rules is None:
        sys.exit(f"no rule for the machine code of {args.arch}")

    faults = []
    for obj in args.objects:
        run = subprocess.run([args.objdump, "-drC", "--no-show-raw-insn", obj],
                             capture_output=True, text=True)
        if run.returncode != 0 or not run.stdout:
            sys.exit(f"{args.objdump} could not read {obj}: {run.stderr.strip()}")
        code, name = run.stdout, obj.rsplit("/", 1)[-1]
        # Soft-float ARM code has no square-root instruction: it calls sqrtf.
        sqrtf_ok = args.sqrtf_call_ok or ("fpu" in rules and not re.search(rules["fpu"], code))
        calls_sqrtf = re.search(r"\bsqrtf([-+@\s]|$)", code, re.M)
        if not re.search(rules["sqrt"], code) and not (sqrtf_ok and calls_sqrtf):
            faults.append(("sqrt", f"{name}: no correctly rounded single-precision square root"))
        for kind, what in (("estimate", "an estimate"), ("fused", "a fused multiply-add")):
            if m := re.search(rf"\s({rules[kind]})", code):
                faults.append((kind, f"{name}: {m.group(1)} ({what})"))
        if args.logf:
            if "logf" not in code:
                faults.append(("logf", f"{name}: no call of logf"))
            faults += judge(name, parse(code), rules, args.path, args.chain)

    for kind, text in faults:
        print(f"{kind}: {text}")
    if args.expect:
        if args.expect in (kind for kind, _ in faults):
            print(f"rejected as it should be: a fault of kind {args.expect}")
            return 0
        print(f"accepted, though built to fail with a fault of kind {args.expect}:",
              *args.objects)
        return 1
    if faults:
        print("floating-point code that is not the program's")
        return 1
    print("ok:", *(o.rsplit("/", 1)[-1] for o in args.objects))
    return 0


if __name__ == "__main__":
    sys.exit(main())
