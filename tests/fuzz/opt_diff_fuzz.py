#!/usr/bin/env python3
"""Differential fuzzer for the optimizer: generates valid programs and compares their output
and exit status at the default level and with --no-opt (among them the scope rule's cases,
Gen.scope_stmt).

With --jit it generates programs of typed functions instead and compares the interpreted run
with the --jit run, both under --mem: status and output must agree and neither may report
leaked objects. Those programs also change their classes and functions between calls of
compiled code and while it runs (methods replaced and removed, overrides added, fields turned
into constants, functions patched and bound again), and most of them end while fibers wait in
interpreted overrides that compiled methods called, some of those fibers cancelled before and
some yielded ones resumed again (JitGen.held_parts: VM.Exit, an error no handler takes, Main
returning with no work left, and ends decided in a destructor where interpreted or compiled code
releases its instance, in an Array.Sort comparer, by VM.RaiseSignal; now and then a destructor
of the exit's pass ends the program again); an error no handler takes is compared by its code
(its stack trace and message may name other frames and lines, README lists it). Some await
results that library functions build when their work completes (name lookups, file reads)
while other fibers wait above compiled code (JitGen.lookup_parts), and some end instead by a
thrown exception no try on the fiber takes in a destructor, in the callback of a file watch or
of Stream.ReadAsync, or in an override that compiled code called, now and then with a try
around it (JitGen.throw_end_parts): their lines are compared also where an earlier difference
README lists makes the runs count as alike, and an end with no try must be reported, go no
further and not end with 0. Every fifth program of --jit is followed by one run under --debug
with `q` typed at a stop (a breakpoint in a destructor or a comparer, or the post-mortem stop),
which the JIT does not run: it must end with 5, leak nothing and run every destructor due once
(quit_check). The report counts the functions that got machine code, in all and of those parts,
the programs by how they end, the resumes of yielded fibers that --jit refused (README lists
it) and the programs quit with q.

usage: opt_diff_fuzz.py TARVIKVM [--jit] [--seeds N] [--start S] [--seconds T] [--keep DIR]
                        [--timeout T]
       opt_diff_fuzz.py TARVIKVM --replay DIR [--timeout T]
A finding is written to DIR (default: the current directory) as opt_diff_<seed>.tvs
(jit_diff_<seed>.tvs with --jit; quit_<seed>.tvs for a run with q that broke its rule). --replay runs each program of DIR (--jit finds kept as
regressions, tests/fuzz/regressions/opt_diff_jit_held) interpreted and with --jit, from source
and from its .tvx file, and fails when one differs or leaks.

Thirty minutes of --jit under the sanitizer build, from the top of the tree:
    python3 tests/fuzz/opt_diff_fuzz.py build-asan/tarvikvm --jit --seconds 1800 --timeout 120 \
        --start $RANDOM --keep /tmp"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import time

INT_LITS = ["0", "1", "2", "3", "7", "-1", "-7", "255", "1024", "9223372036854775807",
            "4294967296", "0x10", "0b101", "3037000500"]
FLOAT_LITS = ["0.0", "0.5", "1.0", "2.5", "-3.25", "1e10"]
BIN_OPS = ["+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=", "&", "|", "^", "<<", ">>",
           "&&", "||", "^^"]


# The store that may leave a gap (nil items) in an int array, and its variant that leaves none:
# a difference that goes away without gaps is the gap reading README.md lists.
STORE_AT = "fn store_at(xs: [int], i: int, v: int): int { xs[i] = v; return len(xs); }"
STORE_AT_NO_GAP = "fn store_at(xs: [int], i: int, v: int): int { if (i > len(xs)) { return -1; } xs[i] = v; return len(xs); }"
# The line that ends the output of the class changes at the start of Main, and the functions
# and methods of that part (their names are used nowhere else in the programs).
CLASS_CHANGE_END = "class changes done"
CLASS_CHANGE_FUNCTIONS = set("m hook step viaThis getK setK run sm viaSuper getD drun kparam kpstep kfield klocal "
                             "kdlocal kstatic kleaf kcalls khelp kuser kalt kdrive kddrive kdtor srun dsrun kmake".split())
# A member removed (set to nil) by the class changes; a call of it gives nil, which compiled
# code cannot hold where it computes with an int. The variant that tests a difference puts a
# function of the member's arity in its place.
NIL_REMOVAL = re.compile(r"\b(K[a-z0-9]+)\.(m|step|hook|srun|dsrun) = nil;")
# The functions and methods of the part that ends the program while fibers wait above compiled
# code (held_parts); their names are used nowhere else in the programs.
HELD_FUNCTIONS = set("hl0 hl1 hl2 hl3 hm0 hm1 hm2 hwait hdrive hraise hbomb".split())
# How held_parts ends a program (see there).
HELD_ENDINGS = ("exit-main", "exit-main-compiled", "exit-fiber", "exit-fiber-compiled", "error-fiber",
                "error-fiber-compiled", "error-hook", "error-main-compiled", "main-return")
# Ends decided away from the script code that decides to end: in a destructor where interpreted
# or compiled code releases its instance (VM.Exit, an error no handler takes), in the comparer
# of Array.Sort (interpreted, or compiled code that it calls), by VM.RaiseSignal; each from Main
# or from another fiber, above compiled code or not.
DECIDED_ENDINGS = ("exit-dtor", "error-dtor", "exit-dtor-compiled", "exit-sort", "exit-sort-compiled",
                   "raise-signal", "raise-signal-compiled")
# Ends by a thrown exception that no try on the fiber takes, away from the script code's own
# frames (JitGen.throw_end_parts): in a destructor released by interpreted or compiled code, in
# an interpreted override that compiled code called, in the callback of a file watch or of
# Stream.ReadAsync.
THROW_ENDINGS = ("throw-dtor", "throw-dtor-compiled", "throw-hook", "throw-watch", "throw-read")
# The lines a resume of a fiber that yielded above compiled code prints: under --jit the resume
# of one that waits under a later such fiber raises 3 at once (README lists it), where the
# interpreter resumes it.
HELD_RESUMED = b"held resumed true"
HELD_RESUME_REFUSED = b"held resume refused 3"


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.tmp = 0
        self.m_text = "0"  # the initial value of work's variable m

    def lit(self, ty):
        if ty == "int":
            return self.r.choice(INT_LITS)
        if ty == "float":
            return self.r.choice(FLOAT_LITS)
        if ty == "bool":
            return self.r.choice(["true", "false"])
        return self.r.choice(['"ab"', '""', '"x"'])

    def expr(self, names, depth=0, ty=None):
        """An expression of one type: int, float, bool or string. `names` maps names to types."""
        if ty is None:
            ty = self.r.choice(["int", "int", "float", "bool", "string"])
        vars_ = [n for n, t in names.items() if t == ty]
        k = self.r.random()
        if depth > 3 or k < 0.3:
            if vars_ and self.r.random() < 0.6:
                return self.r.choice(vars_)
            return self.lit(ty)
        if k < 0.85:
            if ty == "int":
                op = self.r.choice(["+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "^^"])
            elif ty == "float":
                op = self.r.choice(["+", "-", "*", "/"])
            elif ty == "string":
                op = "+"
            else:
                if self.r.random() < 0.4:
                    return "(%s %s %s)" % (self.expr(names, depth + 1, "bool"), self.r.choice(["&&", "||"]),
                                           self.expr(names, depth + 1, "bool"))
                t2 = self.r.choice(["int", "float"])
                return "(%s %s %s)" % (self.expr(names, depth + 1, t2),
                                       self.r.choice(["==", "!=", "<", ">", "<=", ">="]),
                                       self.expr(names, depth + 1, t2))
            return "(%s %s %s)" % (self.expr(names, depth + 1, ty), op, self.expr(names, depth + 1, ty))
        if k < 0.89 and ty == "int":
            return "%s(%s)" % (self.r.choice(["h", "hd", "hs"]), self.expr(names, depth + 1, "int"))
        if k < 0.95 and ty in ("int", "float", "bool"):
            return self.inline_call(names, ty)
        if k < 0.93:
            return "(%s ? %s : %s)" % (self.expr(names, depth + 1, "bool"), self.expr(names, depth + 1, ty),
                                       self.expr(names, depth + 1, ty))
        if ty in ("int", "float"):
            return "(-(%s))" % self.expr(names, depth + 1, ty)
        if ty == "bool":
            return "(!(%s))" % self.expr(names, depth + 1, ty)
        return self.lit(ty)

    def arg(self, names, ty):
        """An argument an inline candidate may be expanded with: a name or a literal (the
        global gk for ints too), now and then something else that keeps the call."""
        vars_ = [n for n, t in names.items() if t == ty]
        k = self.r.random()
        if ty == "int" and k < 0.15:
            return "gk"
        if vars_ and k < 0.7:
            return self.r.choice(vars_)
        if k < 0.9:
            return self.lit(ty)
        return "(%s)" % self.expr(names, 3, ty)

    def inline_call(self, names, ty):
        """A call of one of the one-expression functions (inline candidates)."""
        if ty == "bool":
            return "inot(%s)" % self.arg(names, "bool")
        if ty == "float":
            f = self.r.choice(["isq", "ineg", "iid", "ihalf"])
            return "%s(%s)" % (f, self.arg(names, "float"))
        a, b = self.arg(names, "int"), self.arg(names, "int")
        return self.r.choice([
            "isq(%s)" % a, "iadd(%s, %s)" % (a, b), "idiv(%s, %s)" % (a, b), "ineg(%s)" % a, "ilit()",
            "iid(%s)" % a, "ityp(%s)" % a, "icall(%s)" % a, "ibump(%s)" % a, "iasg(%s)" % a,
            "iprop(iobj(%s))" % a, "iidx(iarr(%s, %s), %s)" % (a, b, self.r.choice(["0", "1", "2", "3", a])),
            "iidx(grid, %s)" % a, "iprop(box)", "ilen(iarr(%s, %s))" % (a, b), "ishl(%s, %s)" % (a, b),
            "ityp(%s) + iadd(%s, ilit())" % (a, b), "irec(%s)" % a, "ireb(%s)" % a, "ilate(%s)" % a,
            "gridobj.mix(%s)" % a, "iswap(%s, %s)" % (a, b), "iswap(b, a)" if "a" in names else "iswap(%s, %s)" % (b, a),
            "iclo(%s)[1](%s)" % (a, b),
            "ishadow(%s)[0](%s)" % (a, b),
        ])

    def guarded(self, e):
        # Every expression is evaluated inside a try so that run-time errors print their code
        # instead of ending the program.
        return "try { Console.WriteLine(%s); } catch (e) { Console.WriteLine(\"error \", e.Code); }" % e

    def stmt(self, names, depth, in_loop):
        k = self.r.random()
        if depth <= 2 and k >= 0.95:
            return self.scope_stmt(names, depth, in_loop)
        if depth > 2 or k < 0.35:
            return self.guarded(self.expr(names))
        if k < 0.42 and in_loop:
            ivars = [n for n, t in names.items() if t == "int"]
            inv = "(%s %s %s %s %s)" % (self.r.choice(["a", "b", "n"]), self.r.choice(["*", "+", "-", "&", "<<"]),
                                       self.r.choice(["a", "b", "n", "3"]), self.r.choice(["+", "*", "/", "%"]),
                                       self.r.choice(["a", "b", "1", "0"]))
            return "try { s += %s * %s; if (b != 0) { s += %s; } } catch (e) { Console.WriteLine(\"error \", e.Code); }" % (
                inv, self.r.choice(ivars), inv)
        if k < 0.46:
            return self.extra(names, depth, in_loop)
        if k < 0.5:
            v = self.r.choice(["s", "x", "y", "t", "u"])
            return "try { %s = %s; } catch (e) { Console.WriteLine(\"error \", e.Code); }" % (
                v, self.expr(names, 0, names[v]))
        if k < 0.6:
            return "if (%s) { %s } else { %s }" % (self.expr(names, 0, "bool"), self.stmt(names, depth + 1, in_loop),
                                                 self.stmt(names, depth + 1, in_loop))
        if k < 0.72:
            self.tmp += 1
            i = "ix%d" % self.tmp
            n = self.r.choice(["0", "1", "3", "n"])
            body = " ".join(self.stmt(dict(names, **{i: "int"}), depth + 1, True) for _ in range(2))
            return "for (let %s = 0; %s < %s; %s++) { %s }" % (i, i, n, i, body)
        if k < 0.8:
            self.tmp += 1
            i = "w%d" % self.tmp
            body = " ".join(self.stmt(names, depth + 1, True) for _ in range(2))
            return "let %s = 0; while (%s < %s && %s) { %s++; %s }" % (
                i, i, self.r.choice(["0", "2", "n"]), self.r.choice(["true", "false", "n > 1", self.expr(names, 2, "bool")]), i, body)
        if k < 0.9:
            subj = self.r.choice(["1", "2", "3", "\"ab\"", "n"])
            cases = []
            for v in self.r.sample(["1", "2", "3", "\"ab\""], 2):
                body = self.stmt(names, depth + 1, in_loop)
                brk = "break;" if self.r.random() < 0.6 else ""
                cases.append("case %s: %s %s" % (v, body, brk))
            return "switch (%s) { %s default: %s }" % (subj, " ".join(cases), self.stmt(names, depth + 1, in_loop))
        v = self.r.choice(["s", "s", "x"])
        return "%s = %s %s %s;" % (v, v, self.r.choice(["+", "-", "*"]),
                                   self.r.choice(["1", "2", "a", "b"] if v == "s" else ["1.5", "x"]))

    def catch(self, body):
        return "try { %s } catch (e) { Console.WriteLine(\"error \", e.Code); }" % body

    def extra(self, names, depth, in_loop):
        """Statements aimed at the later rewrites: self-assignments of values that are no
        numbers, declarations inside loops, iter loops over literal ranges, field elements of
        this, switches over dense integer cases with subjects of every kind, calls of the
        one-expression functions."""
        k = self.r.randint(0, 12)
        if k >= 10:
            return self.scope_stmt(names, depth, in_loop)
        if k == 9:
            # Function literals made by an expanded call hold the argument's value from the
            # call, also when the argument changes before they run.
            self.tmp += 1
            kv = "k%d" % self.tmp
            return self.catch("let %s = iclo(%s); gk = gk + 5; s = s + 1; Console.WriteLine(%s[0](), \" \", %s[1](1));" % (
                kv, self.r.choice(["gk", "s", "a", "3"]), kv, kv))
        if k >= 7:
            ty = self.r.choice(["int", "int", "float", "bool"])
            return self.catch("Console.WriteLine(%s, \" \", %s); Console.WriteLine(gk);" % (
                self.inline_call(names, ty), self.expr(names, 1, ty)))
        if k == 0:
            v, rhs = self.r.choice([("u", ['"z"', "1", "y", "u", "x"]), ("c", ["1", "2"]), ("t", ["1", "true"]),
                                    ("m", ["1", "2", "y", '"q"'])])
            op = self.r.choice(["+", "+", "-", "*"]) if v != "u" else "+"
            value = self.r.choice(rhs)
            if value.startswith('"') or (v == "m" and self.m_text.startswith('"')):
                op = "+"  # text takes + alone (the analyzer refuses - and * with a string)
            stmt = "%s = %s %s %s;" % (v, v, op, value)
            if v == "m" and self.r.random() < 0.5:
                stmt += " if (%s) { m = \"s\"; }" % self.expr(names, 2, "bool")
            return self.catch(stmt + " Console.WriteLine(%s);" % v)
        if k == 1:
            self.tmp += 1
            i, kk = "ix%d" % self.tmp, "k%d" % self.tmp
            inv = "%s %s %s" % (self.r.choice(["a", "b", "n", "2"]), self.r.choice(["*", "+", "-", "/", "%", "<<", "&"]),
                                self.r.choice(["a", "b", "n", "3", "0"]))
            if self.r.random() < 0.5:
                inv = "%s %s %s" % (inv, self.r.choice(["+", "*", "-"]), self.r.choice(["a", "1", "b"]))
            bound = self.r.choice(["0", "1", "3", "n"])
            use = self.r.choice(["s += %s * %s;" % (kk, i), "s += %s;" % kk, "if (b != 0) { s += %s; }" % kk,
                                 "s = s + %s;" % kk])
            loop = self.r.choice(["for (let %s = 0; %s < %s; %s++) { %%s }" % (i, i, bound, i),
                                  "let %s = 0; while (%s < %s) { %s++; %%s }" % (i, i, bound, i)])
            return self.catch(loop % ("let %s = %s; %s" % (kk, inv, use)) + " Console.WriteLine(s);")
        if k == 2:
            lo = self.r.choice(["0", "1", "2", "5", "-1", "-3", "n", "a"])
            hi = self.r.choice(["0", "1", "2", "-2", "n", "b"])
            self.tmp += 1
            j = "j%d" % self.tmp
            return self.catch("iter (%s from %s to %s) { s += %s; } Console.WriteLine(s);" % (j, lo, hi, j))
        if k == 3:
            idx = self.r.choice(["a", "b", "n", "y", "-1", "7", '"k"', "x"])
            meth = self.r.choice(["at(%s)" % idx, "sumto(%s)" % self.r.choice(["0", "3", "n", "9"]),
                                  "scaled(%s, %s)" % (idx, self.r.choice(["2", "a", "x"]))])
            return self.catch("Console.WriteLine(g.%s);" % meth)
        if k == 4:
            subj = self.r.choice(["0", "1", "2", "3", "y", "a", "b", "x", "t", "u", "nil", "1.0", "2.5", "'a'",
                                  "4294967297", "c", "m"])
            cases = []
            for v in range(self.r.choice([0, 1, 96]), 0 + self.r.choice([3, 4]) + (96 if subj == "'a'" else 0)):
                cases.append("case %d: s += %d; %s" % (v, v + 1, "break;" if self.r.random() < 0.7 else ""))
            return "switch (%s) { %s default: s += 100; } Console.WriteLine(s);" % (subj, " ".join(cases))
        if k == 5:
            v = self.r.choice(["s", "y", "x"])
            f1, f2 = self.r.choice(["a", "b", "y", "x"]), self.r.choice(["a", "n", "y", "x"])
            form = self.r.choice(["%s += %s * %s;" % (v, f1, f2), "%s = %s * %s + %s;" % (v, f1, f2, v)])
            if v != "x" and "x" in (f1, f2):
                form = "%s += %s * %s;" % ("x", f1, f2)
                v = "x"
            return self.catch("%s Console.WriteLine(%s);" % (form, v))
        return self.catch("u += %s; Console.WriteLine(u);" % self.r.choice(["1", "y", "x", '"w"', "a * b"]))

    def scope_stmt(self, names, depth, in_loop):
        """Statements of the scope rule: a name shadowed in a block by a value of another type,
        loops whose bodies are one statement and whose variables are read after loops that may
        never run, empty literal ranges (whose variable keeps the start), declarations in a
        branch or case not taken, and inline expansions with locals of their own in a loop's
        bounds."""
        r = self.r
        self.tmp += 1
        q, w = "q%d" % self.tmp, "w%d" % self.tmp
        k = r.randint(0, 5)
        if k == 0:
            # Another value, of another type where every statement that may name it still
            # compiles (an int for a float and back).
            v = r.choice(["s", "x", "y", "t", "u"])
            ty = r.choice(["int", "float"]) if v in ("x", "y") else names[v]
            inner = dict(names, **{v: ty})
            return self.catch("{ let %s = %s; Console.WriteLine(%s); %s } Console.WriteLine(%s);" % (
                v, self.expr(names, 1, ty), v, self.stmt(inner, depth + 1, in_loop), v))
        if k == 1:
            return self.catch("iter (%s from 1 to %s) iter (%s from %s to 2) s += %s; Console.WriteLine(%s, \" \", %s);" % (
                q, r.choice(["0", "1", "n", "a", "b"]), w, r.choice(["1", "3"]), w, w, q))
        if k == 2:
            lo, hi = r.choice([("5", "1"), ("0", "-1"), ("3", "3"), ("-2", "-9")])
            v = r.choice([q, q, "y"])  # a loop's variable is a constant: s is not one
            return self.catch("iter (%s from %s to %s) s += %s; Console.WriteLine(%s, \" \", s);" % (v, lo, hi, v, v))
        if k == 3:
            return self.catch("if (%s) let %s = %s; switch (%s) { case 1: let %s = %s; break; default: break; } "
                              "Console.WriteLine(%s, \" \", %s);" % (
                                  self.expr(names, 1, "bool"), q, self.expr(names, 1, "int"), r.choice(["1", "2", "n", "a"]),
                                  w, self.expr(names, 1, "string"), q, w))
        if k == 4:
            a = self.arg(names, "int")
            lo = r.choice(["1", "ilim(%s)" % a, "ilim2(%s, %s)" % (a, self.arg(names, "int"))])
            hi = r.choice(["ilim(%s)" % self.arg(names, "int"), "ilim2(%s, 1)" % a, "3"])
            return self.catch("let %s = 0; iter (%s from %s to %s) { %s += %s; } Console.WriteLine(%s);" % (
                w, q, lo, hi, w, q, w))
        v = r.choice(["y", "s", q])
        return self.catch("let %s = 0; iter (%s from %s to %s) %s += %s; Console.WriteLine(%s, \" \", %s);" % (
            w, v, r.choice(["1", "a", "ilim(n)"]), r.choice(["0", "2", "n"]), w, v, v, w))

    def program(self):
        lines = ["#!/usr/bin/env tarvikvm"]
        lines.append("fn h(p: int) { return p * 2 + 1; }")
        lines.append("fn hd(p) { if (false) { return 0; } return p; p = 3; }")
        lines.append("fn hs(p: int) { switch (%s) { case 1: p = p + 1; case 2: p = p * 2; break; default: p = -p; } return p; }"
                     % self.r.choice(["1", "2", "3", "p"]))
        # One-expression functions: inline candidates at the default level, expanded where a
        # call passes names or literals. gk is a global that bumpg and the top level change.
        lines.append("global gk = 2;")
        lines.append("global grid = [3, 1, 4, 1, 5];")
        lines.append("global box = {v: 11};")
        lines.append("fn bumpg() { gk = gk + 1; return gk; }")
        lines.append("fn isq(p) { return p * p; }")
        lines.append("fn iadd(p, q) { return p + q - gk; }")
        lines.append("fn idiv(p, q) { return p / q %s; }" % self.r.choice(["", "+ gk", "% 5"]))
        lines.append("fn ineg(p) { return -p; }")
        lines.append("fn inot(p) { return !p; }")
        lines.append("fn ilit() { return %s; }" % self.r.choice(["7", "gk", "grid[1]"]))
        lines.append("fn iid(p) { return p; }")
        lines.append("fn ihalf(p) { return p * 0.5; }")
        lines.append("fn iarr(p, q) { return [p, q, p]; }")
        lines.append("fn iobj(p) { return {v: p, w: gk}; }")
        lines.append("fn iprop(o) { return o.v; }")
        lines.append("fn iidx(p, i) { return p[i]; }")
        lines.append("fn ilen(p) { return len(p) + gk; }")
        lines.append("fn ishl(p, q) { return p << (q & 7); }")
        lines.append("fn icall(p) { return h(p) + gk; }")
        lines.append("fn ityp(p: int) { return p * 3 + gk; }")
        lines.append("fn ibump(p) { return bumpg() + p; }")
        lines.append("fn iasg(p) { return (p = p + 1) + p; }")
        lines.append("fn irec(p) { return irec2(p) + 1; }")
        # The recursion stops 300 steps down: deeper, it would reach the frame limit with
        # --no-opt (two frames a step) but not at the default level (one, through the tail call).
        lines.append("fn irec2(p) { return p > 3 || p < -300 ? p : irec(p + 1); }")
        lines.append("fn ireb(p) { return p + 1; }")
        # Parameters named like the caller's variables, and function literals in the expression.
        lines.append("fn iswap(a, b) { return a - b * 3; }")
        lines.append("fn iclo(p) { return [fn () => p, fn (q) => p + q * 2]; }")
        lines.append("fn ishadow(p) { return [fn (a) => p * 2 + a, p]; }")
        # Inline functions with locals of their own, expanded in loops' bounds (scope_stmt).
        lines.append("fn inline ilim(p) { let lt = p * 2; return lt & 7; }")
        lines.append("fn inline ilim2(p, q) { let lt = p - q; let lu = lt * lt; return lu & 7; }")
        # A class whose fields are named like the globals the candidates read.
        lines.append("class Mixer { let gk = 50; let grid = [9, 9, 9, 9, 9]; "
                     "fn mix(p) { return iadd(p, 1) + ilit() + iidx(grid, 1) + isq(gk); } }")
        lines.append("global gridobj = nil;")
        # A declaration whose value calls a function declared after it.
        lines.append("fn iearly() { return ilate(2); }")
        lines.append("global earlyv = iearly();")
        lines.append("fn ilate(p) { return p * 7 + gk; }")
        lines.append("class Grid { let cells = [3, 1, 4, 1, 5, 9, 2, 6]; fn at(i) { return cells[i]; } "
                     "fn sumto(n) { let s = 0; let i = 0; while (i < n) { s += cells[i]; i++; } return s; } "
                     "fn scaled(i, f) { return cells[i] * f; } }")
        lines.append("fn work(a: int, b: int, n: int) {")
        lines.append("  let s = 0; let x = %s; let y = %s; let t = %s; let u = %s;" % (
            self.lit("float"), self.lit("int"), self.lit("bool"), self.lit("string")))
        c_text = self.r.choice(["'a'", "'z'", "' '"])
        self.m_text = self.r.choice(["0", "1", '"m"'])
        lines.append("  let c = %s; let m = %s; let g = new Grid();" % (c_text, self.m_text))
        names = {"a": "int", "b": "int", "n": "int", "s": "int", "x": "float", "y": "int", "t": "bool",
                 "u": "string"}
        for _ in range(self.r.randint(3, 8)):
            lines.append("  " + self.stmt(names, 0, False))
        lines.append("  return s;")
        lines.append("}")
        lines.append("gridobj = new Mixer();")
        lines.append("Console.WriteLine(earlyv);")
        lines.append("ireb = fn (p) => p * 1000;")
        for args in ["1, 0, 3", "7, 2, 0", "-3, 5, 2"]:
            lines.append("try { Console.WriteLine(\"work \", work(%s)); } catch (e) { Console.WriteLine(\"error \", e.Code); }" % args)
            # The top level calls candidates too, with globals as arguments.
            lines.append(self.guarded(self.inline_call({"gk": "int"}, self.r.choice(["int", "int", "float"]))))
            lines.append("gk = gk + %s;" % self.r.choice(["1", "-3", "0"]))
        return "\n".join(lines) + "\n"


# The error of the end a throw statement raises (besides errors the runtime raises). A thrown
# exception that no handler takes while fibers wait above compiled code once leaked what the
# compiled frames held (tests/fuzz/regressions/opt_diff_jit_held/thrown_uncaught_held.tvs); a
# fiber that Fiber.Run started and that yields above compiled code once stayed suspended under
# --jit, where interpreted nothing can reach it and it goes (run_fiber_yield_held.tvs).
THROWN_ENDS = ["throw new Exception(40 + %s, \"held end\");"]


class JitGen:
    """Programs of typed functions the JIT compiles: int and float parameters and locals, loops,
    self-recursion, typed arrays, fields of classes (read, written, through methods), strings
    (bytes, lengths, concatenation), division and modulo by zero and indexes past either end
    raised in compiled code and caught by the caller; compound stores at negative and computed
    indexes and stores past the end; self-calls with call arguments; temporaries owned when an
    error leaves; returns and locals of another type; char casts; natives that answer nil;
    Memory natives on blocks and raw memory; fields holding another type; foreach loops whose
    bodies append to the array they walk (a store past the end, a compiled call), shrink it
    through a call (an interpreted override reached through the receiver's class) or assign its
    variable, and over strings; values of && and || (of int, char and bool operands) in locals
    declared, typed and assigned, returned, tested and negated, and chars kept in int locals;
    classes and functions changed between calls of compiled code and while it runs (see
    class_change_parts); block-scoped locals: shadowing, loops never reached, empty literal
    ranges, inline calls in loop bounds, block locals whose destructors print (see
    scope_parts); most programs end while fibers wait above compiled code (see held_parts),
    some by a throw no handler takes in a callback or a destructor (see throw_end_parts), and
    some await results that complete beside held fibers (see lookup_parts);
    every fourth program also through a .tvx file compiled with --jit. Where compiled code differs from the
    interpreter on purpose the programs stay away: no float division by a divisor that can be
    zero, only ASCII text."""

    THROWN = THROWN_ENDS
    RUN_YIELDS = True  # fibers that Fiber.Run starts may wait by a yield (see held_parts)

    def __init__(self, rnd):
        self.r = rnd
        self.tmp = 0
        self.assignable = 1
        self.funcs = []  # (name, [param types], result type)

    def ilit(self):
        return self.r.choice(["0", "1", "2", "3", "5", "7", "-1", "-4", "13", "100", "255", "1000",
                              "4294967296", "1152921504606846975", "1152921504606846976",
                              "2305843009213693952", "-2305843009213693953", "9223372036854775807",
                              "(-9223372036854775807 - 1)"])

    def flit(self):
        return self.r.choice(["0.0", "0.5", "1.0", "2.5", "-3.25", "1e10", "1e300", "-0.0", "0.1"])

    def iexpr(self, ints, floats, depth=0):
        k = self.r.random()
        if depth > 2 or k < 0.3:
            if ints and self.r.random() < 0.75:
                return self.r.choice(ints)
            return self.ilit()
        if k < 0.8:
            op = self.r.choice(["+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "+", "-", "*"])
            if op in ("<<", ">>"):
                return "(%s %s %s)" % (self.iexpr(ints, floats, depth + 1), op, self.r.choice(["1", "2", "3", "7", "31", "62"]))
            return "(%s %s %s)" % (self.iexpr(ints, floats, depth + 1), op, self.iexpr(ints, floats, depth + 1))
        if k < 0.87:
            return "(-(%s))" % self.iexpr(ints, floats, depth + 1)
        if k < 0.93 and floats:
            return "int(%s)" % self.fexpr(ints, floats, depth + 1)
        return "(%s ? %s : %s)" % (self.cond(ints, floats, depth + 1), self.iexpr(ints, floats, depth + 1),
                                   self.iexpr(ints, floats, depth + 1))

    def fexpr(self, ints, floats, depth=0):
        k = self.r.random()
        if depth > 2 or k < 0.3:
            if floats and self.r.random() < 0.7:
                return self.r.choice(floats)
            if ints and self.r.random() < 0.3:
                return "float(%s)" % self.r.choice(ints)
            return self.flit()
        if k < 0.75:
            op = self.r.choice(["+", "-", "*"])
            return "(%s %s %s)" % (self.fexpr(ints, floats, depth + 1), op, self.fexpr(ints, floats, depth + 1))
        if k < 0.82:
            # A divisor that is never zero (division by zero differs on purpose): a square and 1.5.
            v = self.r.choice(floats or ["2.0"])
            return "(%s / (%s * %s + 1.5))" % (self.fexpr(ints, floats, depth + 1), v, v)
        if k < 0.9:
            # Sqrt is an instruction; the others are the maths library's own functions, called in
            # the platform's convention.
            if self.r.random() < 0.25:
                return "Math.%s(%s, %s)" % (self.r.choice(["Pow", "Atan2"]), self.fexpr(ints, floats, depth + 1),
                                            self.fexpr(ints, floats, depth + 1))
            return "Math.%s(%s)" % (self.r.choice(["Sqrt", "Sin", "Cos", "Sqrt", "Exp", "Log1p"]),
                                    self.fexpr(ints, floats, depth + 1))
        return "(-(%s))" % self.fexpr(ints, floats, depth + 1)

    def cond(self, ints, floats, depth=0):
        if depth < 2 and self.r.random() < 0.2:
            return "(%s %s %s)" % (self.cond(ints, floats, depth + 1), self.r.choice(["&&", "||"]),
                                   self.cond(ints, floats, depth + 1))
        if floats and self.r.random() < 0.3:
            return "(%s %s %s)" % (self.fexpr(ints, floats, depth + 1), self.r.choice(["==", "!=", "<", ">", "<=", ">="]),
                                   self.fexpr(ints, floats, depth + 1))
        return "(%s %s %s)" % (self.iexpr(ints, floats, depth + 1), self.r.choice(["==", "!=", "<", ">", "<=", ">="]),
                               self.iexpr(ints, floats, depth + 1))

    def call_of(self, ints, floats, want):
        """A call of an earlier typed function giving `want`, or None."""
        cands = [f for f in self.funcs if f[2] == want and all(t in ("int", "float") for t in f[1])]
        if not cands:
            return None
        name, params, _ = self.r.choice(cands)
        args = [self.iexpr(ints, floats, 2) if t == "int" else self.fexpr(ints, floats, 2) for t in params]
        return "%s(%s)" % (name, ", ".join(args))

    def stmts(self, ints, floats, depth, count):
        return [self.stmt(ints, floats, depth) for _ in range(count)]

    def stmt(self, ints, floats, depth):
        """`ints` lists the int names to read; the first self.assignable of them may be
        written (loop counters and the bound n are never written, so every loop ends)."""
        k = self.r.random()
        if depth > 2 or k < 0.35:
            if floats and self.r.random() < 0.35:
                return "%s = %s;" % (self.r.choice(floats), self.fexpr(ints, floats))
            v = self.r.choice(ints[:self.assignable])
            if self.r.random() < 0.15:
                c = self.call_of(ints, floats, "int")
                if c:
                    return "%s += %s;" % (v, c)
            return "%s %s %s;" % (v, self.r.choice(["=", "+=", "-=", "^="]), self.iexpr(ints, floats))
        if k < 0.55:
            return "if %s { %s } else { %s }" % (self.cond(ints, floats), " ".join(self.stmts(ints, floats, depth + 1, 2)),
                                                " ".join(self.stmts(ints, floats, depth + 1, 1)))
        if k < 0.7:
            self.tmp += 1
            i = "ix%d" % self.tmp
            return "iter (%s from %s to %s) { %s }" % (i, self.r.choice(["0", "1", "-2"]), self.r.choice(["0", "3", "9", "n"]),
                                                     " ".join(self.stmts(ints + [i], floats, depth + 1, 2)))
        if k < 0.82:
            self.tmp += 1
            w = "w%d" % self.tmp
            return "let %s = 0; while (%s < %s) { %s += 1; %s }" % (w, w, self.r.choice(["2", "5", "n"]), w,
                                                                   " ".join(self.stmts(ints + [w], floats, depth + 1, 2)))
        if k < 0.9:
            self.tmp += 1
            j = "j%d" % self.tmp
            return "for (let %s = 0; %s < 4; %s++) { if (%s == %s) { %s } %s }" % (
                j, j, j, j, self.r.choice(["1", "2"]), self.r.choice(["break;", "continue;"]),
                " ".join(self.stmts(ints + [j], floats, depth + 1, 1)))
        self.tmp += 1
        t = "t%d" % self.tmp
        if floats and self.r.random() < 0.4:
            return "let %s: float = %s; %s = %s + %s;" % (t, self.fexpr(ints, floats), self.r.choice(floats),
                                                         self.r.choice(floats), t)
        return "let %s: int = %s; %s += %s;" % (t, self.iexpr(ints, floats), self.r.choice(ints[:self.assignable]), t)

    def int_function(self, name):
        params = self.r.choice([["int"], ["int", "int"], ["int", "float"], ["int", "int", "int"]])
        names = ["a", "b", "c"][:len(params)]
        ints = [n for n, t in zip(names, params) if t == "int"] + ["s", "n"]
        self.assignable = len(ints) - 1
        floats = [n for n, t in zip(names, params) if t == "float"] + ["x"]
        sig = ", ".join("%s: %s" % (n, t) for n, t in zip(names, params))
        body = ["let s = %s;" % self.ilit(), "let x = %s;" % self.flit(), "let n = %s;" % self.r.choice(["3", "4", "a & 7"])]
        body += self.stmts(ints, floats, 0, self.r.randint(2, 6))
        body.append("return %s;" % self.iexpr(ints, floats))
        self.funcs.append((name, params, "int"))
        return "fn %s(%s): int {\n  %s\n}" % (name, sig, "\n  ".join(body))

    def float_function(self, name):
        params = self.r.choice([["float"], ["float", "float"], ["float", "int"]])
        names = ["x", "y"][:len(params)]
        floats = [n for n, t in zip(names, params) if t == "float"] + ["z"]
        ints = [n for n, t in zip(names, params) if t == "int"] + ["s", "n"]
        self.assignable = len(ints) - 1
        sig = ", ".join("%s: %s" % (n, t) for n, t in zip(names, params))
        body = ["let z = %s;" % self.flit(), "let s = 0;", "let n = 3;"]
        body += self.stmts(ints, floats, 0, self.r.randint(2, 5))
        body.append("return %s;" % self.fexpr(ints, floats))
        self.funcs.append((name, params, "float"))
        return "fn %s(%s): float {\n  %s\n}" % (name, sig, "\n  ".join(body))

    def foreach_parts(self, out, main, guarded):
        """foreach loops that append to, shrink (through an interpreted override) and reassign
        the array they walk, and walk strings whose variable the body reassigns."""
        r = self.r
        out.append("fn fe_push(xs: [int], v: int): int { xs[len(xs)] = v; return len(xs); }")
        out.append("fn fe_pushf(xs: [float], v: float): int { xs[len(xs)] = v; return len(xs); }")
        out.append("fn fe_w(c: char): int { if (c < 'm') { return 1; } return 2; }")

        def int_body(method):
            shapes = ["t = t * 3 + v;", "t += j;",
                      "if (len(xs) < %d) { xs[len(xs)] = v %s %s; }" % (r.choice([3, 6, 12]), r.choice(["+", "*", "-"]),
                                                                        r.choice(["k", "j", "1"])),
                      "if (len(xs) < %d) { fe_push(xs, v + k); }" % r.choice([4, 9]),
                      "if (v == %s) { continue; }" % r.choice(["1", "2", "k"]),
                      "if (t > %s) { break; }" % r.choice(["5", "40", "1000"]),
                      "if (j == %s) { xs = ys; }" % r.choice(["0", "1", "2"]),
                      "if (len(ys) < 5) { ys[len(ys)] = v; }"]
            if method:
                shapes += ["t += this.cut(xs);", "this.cut(xs);", "if (j %% 2 == %s) { this.cut(ys); }" % r.choice(["0", "1"])]
            return ["let v: int = x; let j: int = i;"] + [r.choice(shapes) for _ in range(r.randint(1, 4))]

        def float_body(method):
            shapes = ["t = t + v;", "t = t * 0.5 + float(j);",
                      "if (len(xs) < %d) { xs[len(xs)] = v * %s; }" % (r.choice([3, 7]), r.choice(["2.0", "k", "0.5"])),
                      "if (len(xs) < %d) { fe_pushf(xs, v + k); }" % r.choice([4, 8]),
                      "if (v > %s) { continue; }" % r.choice(["1.0", "k"]),
                      "if (t > %s) { break; }" % r.choice(["3.0", "100.0"]),
                      "if (j == %s) { xs = ys; }" % r.choice(["0", "1"])]
            if method:
                shapes += ["this.cutf(xs);", "if (j == 1) { this.cutf(ys); }"]
            return ["let v: float = x; let j: int = i;"] + [r.choice(shapes) for _ in range(r.randint(1, 4))]

        out.append("class FeWalk {\n  fn cut(_xs: [int]): int { return 0; }\n  fn cutf(_xs: [float]): int { return 0; }\n"
                   "  fn walk(xs: [int], ys: [int], k: int): int { let t = 0; foreach (x, i in xs) { %s } return t * 7 + len(xs); }\n"
                   "  fn walkf(xs: [float], ys: [float], k: float): float { let t = 0.0; foreach (x, i in xs) { %s } "
                   "return t + float(len(xs)); }\n}" % (" ".join(int_body(True)), " ".join(float_body(True))))
        out.append("class FeShrink : FeWalk {\n"
                   "  fn cut(xs: [int]): int { if (len(xs) > 0) { Array.RemoveAt(xs, %s); } return 1; }\n"
                   "  fn cutf(xs: [float]): int { if (len(xs) > %s) { %s } return 1; }\n}" % (
                       r.choice(["len(xs) - 1", "0", "len(xs) / 2"]), r.choice(["0", "2"]),
                       r.choice(["Array.RemoveAt(xs, len(xs) - 1);", "Array.RemoveAt(xs, 0);", "Array.Clear(xs);"])))
        out.append("fn fe_grow(xs: [int], ys: [int], k: int): int { let t = 0; foreach (x, i in xs) { %s } return t * 7 + len(xs); }" %
                   " ".join(int_body(False)))
        out.append("fn fe_growf(xs: [float], ys: [float], k: float): float { let t = 0.0; foreach (x, i in xs) { %s } "
                   "return t + float(len(xs)); }" % " ".join(float_body(False)))
        str_shapes = ["t = t * 3 + fe_w(c);", "if (c == 'a') { t += 1; }", "s = u;", "if (t > 4) { s = u; }",
                      "t += len(s);", "if (c == 'b') { break; }"]
        out.append("fn fe_str(s: string, u: string): int { let t = 0; foreach (c in s) { %s } return t * 1000 + len(s); }" %
                   " ".join(r.choice(str_shapes) for _ in range(r.randint(1, 3))))

        def ints():
            return "[%s]" % ", ".join(r.choice(["0", "1", "2", "3", "5"]) for _ in range(r.randint(0, 5)))

        def floats():
            return "[%s]" % ", ".join(r.choice(["0.5", "1.5", "2.0", "-1.0"]) for _ in range(r.randint(0, 4)))
        main.append("let fa: [int] = %s;" % ints())
        main.append("let fb: [int] = %s;" % ints())
        main.append("let fc: [float] = %s;" % floats())
        main.append("let fd: [float] = %s;" % floats())
        for _ in range(2):
            who = r.choice(["FeWalk", "FeShrink", "FeShrink"])
            main.append(guarded("new %s().walk(fa, %s, %s)" % (who, r.choice(["fa", "fb"]), r.choice(["1", "2", "-3"]))))
            main.append(guarded("new %s().walkf(fc, %s, %s)" % (who, r.choice(["fc", "fd"]), r.choice(["0.5", "1.0"]))))
            main.append("Console.WriteLine(fa, \" \", fb, \" \", fc, \" \", fd);")
        main.append(guarded("fe_grow(fb, %s, %s)" % (r.choice(["fa", "fb"]), r.choice(["1", "4"]))))
        main.append(guarded("fe_growf(fd, %s, %s)" % (r.choice(["fc", "fd"]), r.choice(["0.25", "2.0"]))))
        main.append("Console.WriteLine(fa, \" \", fb, \" \", fc, \" \", fd);")
        texts = ['"banana"', '"abc"', '""', '"a b"']
        main.append(guarded("fe_str(%s, %s)" % (r.choice(texts), r.choice(texts))))

    def short_circuit_parts(self, out, main, guarded):
        """Values of && and || with int, char and bool operands, and chars in int locals."""
        r = self.r
        leaves = ["a", "b", "p", "q", "c", "(a > b)", "(a == 0)", "!p", "0", "3", "true", "false", "'x'"]

        def expr(depth):
            if depth < 3 and r.random() < 0.35:
                return "(%s %s %s)" % (expr(depth + 1), r.choice(["&&", "||"]), expr(depth + 1))
            return r.choice(leaves)
        shapes = [("bool", "let r = %s; return r;"), ("bool", "let r: bool = %s; return r;"),
                  ("bool", "let r = false; r = %s; return r;"), ("bool", "let r = false; let z = (r = %s); return z;"),
                  ("int", "let r = %s; if (r) { return 1; } return 2;"), ("bool", "let r = !(%s); return r;"),
                  ("int", "let r = (%s) ? 10 : 20; return r;"), ("bool", "return %s;"),
                  ("int", "let n = 0; while ((%s) && n < 3) { n += 1; } return n;"),
                  ("bool", "let r = %s; return r == true;"), ("bool", "let r = %s; let s = r; return s;"),
                  ("string", "let r = %s; return \"v\" + r;")]
        kept = [("int", "let r: int = %s; return r;", ["c", "a", "(p ? c : 'y')"]),
                ("int", "let r = 0; r = %s; return r;", ["c", "a"])]
        sig = "a: int, b: int, p: bool, q: bool, c: char"
        for i in range(r.randint(2, 5)):
            if r.random() < 0.8:
                ty, body = r.choice(shapes)
                body = body % ("(%s %s %s)" % (expr(1), r.choice(["&&", "||"]), expr(1)))
            else:
                ty, body, values = r.choice(kept)
                body = body % r.choice(values)
            out.append("fn sc%d(%s): %s { %s }" % (i, sig, ty, body))
            for _ in range(3):
                main.append(guarded("sc%d(%s, %s, %s, %s, %s)" % (
                    i, r.choice(["0", "3", "-2"]), r.choice(["0", "1", "5"]), r.choice(["true", "false"]),
                    r.choice(["true", "false"]), r.choice(["'a'", "'\\0'"]))))

    def scope_parts(self, out, main, guarded):
        """Typed functions whose locals are scoped by blocks: names shadowed in blocks and loops
        (with other types, an owned text beside a number in sibling blocks), loops whose bodies
        are one statement and whose variables are read after loops that never ran, empty literal
        ranges, declarations in branches not taken, calls expanded in place in a loop's bounds,
        and block locals whose destructors print, left by break and continue. Drawn from their
        own generator, so that the other parts of a seed's program stay as they were."""
        r = random.Random(repr(self.r.getstate()[1][:16]))
        out.append("fn inline sp_lim(p: int): int { let t = p * 2; return t; }")
        out.append("fn inline sp_two(p: int, q: int): int { let t = p - q; let u = t * t; return u & 7; }")
        out.append("class SpNoisy { let id: int = 0;\n"
                   "  fn Destructor() { Console.WriteLine(\"drop \", this.id); } }")

        def bound(names):
            return r.choice(["0", "1", "3", "-1", "k", "(k & 3)", "sp_lim(%s)" % r.choice(["1", "2", "(k & 3)"]),
                             "sp_two(%s, %s)" % (r.choice(names), r.choice(["1", "k", "3"]))])

        def stmt(names, depth):
            """One statement over the int names in scope; gives (text, names seen after it)."""
            k = r.random()
            v = r.choice(names)
            self.tmp += 1
            q = "q%d" % self.tmp
            if depth > 2 or k < 0.25:
                return "acc += %s;" % r.choice(names), names
            if k < 0.45:
                # A block shadowing a name with another type or value, the outer one seen after it.
                inner = r.choice(["let %s: float = 1.5; acc += int(%s * 2.0);" % (v, v),
                                  "let %s: int = %s + 1; acc += %s;" % (v, v, v),
                                  "let %s = w + \"s\"; acc += len(%s);" % (v, v)])
                return "{ %s } acc += %s;" % (inner, v), names
            if k < 0.65:
                # A loop whose variable shadows a name; its bounds expanded in place now and then.
                lv = r.choice([q, v]) if v != "k" else q
                body = " ".join(stmt(names + [lv] if lv == q else names, depth + 1)[0] for _ in range(2))
                return "iter (%s from %s to %s) { %s }" % (lv, bound(names), bound(names), body), names
            if k < 0.72:
                # One-statement bodies: the variables outlive the loops, read after loops that
                # may never run (nil: an error in every mode; compiled code leaves such a
                # function interpreted, so this one is rare).
                inner = "q%d" % (self.tmp + 1000)
                text = "iter (%s from 1 to %s) iter (%s from %s to 2) acc += %s; acc += %s;" % (
                    q, bound(names), inner, r.choice(["1", "3"]), inner, r.choice([inner, q]))
                return text, names
            if k < 0.85:
                # An empty literal range: the variable keeps the start.
                lo, hi = r.choice([("5", "1"), ("0", "-1"), ("2", "2"), ("-3", "-7")])
                return "iter (%s from %s to %s) acc += %s; acc += %s;" % (q, lo, hi, q, q), names + [q]
            if k < 0.9:
                # A declaration in a branch that may not run (rare, as above).
                return "if (%s) let %s: int = %s; acc += %s;" % (
                    r.choice(["k > 1", "acc > 3", "true", "false"]), q, r.choice(names), q), names
            # Sibling blocks giving one register to an owned text and to a number.
            return "{ let %s = w + \"t\"; acc += len(%s) + %s; } { let %s: int = %s; acc += %s; }" % (
                q, q, v, q, r.choice(names), q), names

        for i in range(r.randint(2, 4)):
            names = ["k", "a"]
            body = ["let acc = 0;", "let a = k * 3;"]
            for _ in range(r.randint(2, 5)):
                text, names = stmt(names, 0)
                body.append(text)
            body.append("return acc;")
            out.append("fn sp%d(k: int, w: string): int {\n  %s\n}" % (i, "\n  ".join(body)))
            for _ in range(3):
                main.append(guarded("sp%d(%s, %s)" % (i, r.choice(["0", "1", "2", "5", "-3"]), r.choice(['""', '"ab"']))))
        # Block locals with destructors, left at the end of the block, by continue and by break:
        # each goes before the next turn makes its value, in every mode.
        leave = r.choice(["", "if (i == %s) { continue; }" % r.choice(["1", "2"]), "if (i == 2) { break; }"])
        out.append("fn sp_drops(n: int): int {\n  let t = 0;\n"
                   "  iter (i from 1 to n) { let d = new SpNoisy(); d.id = i; %s let v: int = d.id; t += v; }\n"
                   "  return t;\n}" % leave)
        main.append(guarded("sp_drops(%s)" % r.choice(["0", "1", "3"])))

    def class_change_parts(self, out, main):
        """Classes and functions changed between calls of compiled code and while it runs.

        Methods replaced by function literals (called through this, a typed parameter, super and
        as a static call) and by nil, overrides added to a subclass, fields turned into class
        constants (read and written through this, a typed parameter and a local, on instances
        made before and after), a function that compiled code calls patched with
        VM.PatchFunction and patched back, a global function name bound again. The changes are
        made by the top level between calls, and while compiled methods run: by an untyped
        override of a hook the compiled method calls on this (in a class only Main makes, so
        its base is resolved after compilation), and by a destructor that the release of a
        compiled function's local runs. Every change is followed by the same probes, on the
        instances made at the start and on new ones."""
        r = self.r

        def small():
            return r.choice(["1", "2", "3", "5", "7", "-2", "10", "13"])

        def method_lit():
            # Mostly of the method's arity with the receiver first; now and then without it
            # (which calls through this refuse), also a typed top-level function.
            return r.choice(["fn (_self, x) => x * %s + %s" % (small(), small()),
                             "fn (_self, x) { return x - %s; }" % small(),
                             "fn (_self, x) => x * %s + %s" % (small(), small()),
                             "fn (x) => x * %s" % small(), "kalt"])

        def change():
            k = r.randint(0, 8)
            if k == 0:
                return "%s.m = %s;" % (r.choice(["Kb", "Kb", "Kd", "Ke"]), method_lit())
            if k == 1:
                return "%s.%s = %s;" % (r.choice(["Kb", "Ke", "Kd"]), r.choice(["step", "hook"]), method_lit())
            if k == 2:
                return r.choice(["Kb.sm = fn (x) => x * %s;" % small(), "Kb.sm = nil;",
                                 "Kb.sm = fn (x) { return x + %s; };" % small()])
            if k == 3:
                return "%s = nil;" % r.choice(["Kb.m", "Kd.m", "Kb.step", "Ke.m"])
            if k in (4, 5):
                return "%s = %s;" % (r.choice(["Kb.k", "Kb.a", "Kb.b", "Kd.d", "Kd.e", "Kb.k"]), small())
            if k == 6:
                return "VM.PatchFunction(%s, fn (x) => x * %s + 1);" % (r.choice(["kleaf", "kleaf", "khelp"]), small())
            if k == 7:
                return "VM.PatchFunction(%s, nil);" % r.choice(["kleaf", "khelp"])
            return r.choice(["khelp = fn (x) => x + %s;" % small(), "khelp = kalt;",
                             "kleaf = fn (x) => x * %s;" % small()])

        def changes(counts=(1, 1, 2)):
            # The catch variable is named like no variable of the functions the changes are in.
            return " ".join("try { %s } catch (ce) { Console.WriteLine(\"change error \", ce.Code); }" % change()
                            for _ in range(r.choice(counts)))

        def replace_running():
            # The running method replaced (now and then by nil), then several members in a row.
            own = r.choice(["Kb.srun = fn (_self, n) => n * %s + 1;" % small(), "Kb.srun = nil;",
                            "Kd.dsrun = fn (_self, n) { return n - %s; };" % small(),
                            "Kb.srun = fn (_self, n) => n + %s; Kd.dsrun = fn (_self, n) => n * %s;" % (small(), small())])
            return "try { %s } catch (ce) { Console.WriteLine(\"change error \", ce.Code); } %s" % (own, changes((2, 3, 4)))

        def loop_shapes(own):
            shapes = own + ["s = s + kleaf(i);", "s = s + khelp(i);", "s = s + kstatic(i);"]
            return [r.choice(shapes) for _ in range(r.randint(1, 4))]

        # The hook's call in the running method's loop, among other reads, writes and calls.
        kb_own = ["s = s + this.a * %s + this.k;" % small(), "this.b = this.b + %s;" % small(), "this.k = s % 97;",
                  "s = s + this.step(i);",
                  "if (this.a > %s) { s = s + 1; } else { s = s - this.b; }" % small(), "s = s + this.getK();",
                  "s = s + this.m(i);", "s = s + this.viaThis(i);"]
        run_body = loop_shapes(kb_own)
        run_body.insert(r.randint(0, len(run_body)), r.choice(["s = s + this.hook(i);", "let h = this.hook(i); s = s * 2 + h;"]))
        # A subclass's compiled methods reach members of its own (the inherited ones keep its
        # methods interpreted), so Kd declares the hook again and now and then m.
        kd_m = r.random() < 0.5
        kd_own = ["s = s + this.e;", "this.d = this.d + 1;", "s = s + this.d * %s;" % small(), "this.e = s % 89;",
                  "s = s + this.viaSuper(i);"]
        if kd_m:
            kd_own.append("s = s + this.m(i);")
        drun_body = loop_shapes(kd_own)
        drun_body.insert(r.randint(0, len(drun_body)), "s = s + this.hook(i);")
        # Fields of one type only: an instance made before a field became a constant keeps its
        # slots, and reading it by name afterwards may find another field's value.
        out.append("class Kb {\n  let k: int = %s; let a: int = %s; let b: int = %s;\n"
                   "  fn m(x: int): int { return x * %s + this.a; }\n"
                   "  fn hook(x: int): int { return x + %s; }\n"
                   "  fn step(x: int): int { return x + this.b; }\n"
                   "  fn viaThis(x: int): int { return this.m(x) * 3 + this.k; }\n"
                   "  fn getK(): int { return this.k * 10 + this.a; }\n"
                   "  fn setK(v: int): int { this.k = v; return this.k + this.b; }\n"
                   "  fn run(n: int): int {\n    let s = this.a * 100;\n"
                   "    for (let i = 0; i < n; i++) { %s s = s %% 100000; }\n    return s + this.%s;\n  }\n"
                   "  fn static sm(x: int): int { return x * %s + 1; }\n"
                   # Replaced by the destructor that a release of its own local runs, it goes on
                   # with calls by name, new and kleaf while cells are used again.
                   "  fn srun(n: int): int {\n    let s: int = this.a;\n"
                   "    for (let i: int = 0; i < n; i++) { let h: Ks = new Ks(); h.tag = i; %s s = s %% 100000; }\n"
                   "    return s + this.%s;\n  }\n}" % (
                       small(), small(), small(), small(), small(),
                       " ".join(run_body), r.choice(["k", "a", "b"]), small(),
                       " ".join(r.choice(["s = s + this.step(i);", "s = s + kleaf(i);", "let o%d: Kb = new Kb(); s = s + o%d.b;",
                                          "s = s + this.m(i);", "s = s + this.getK();", "s = s + kmake(40);"]).replace("%d", str(j))
                                for j in range(r.randint(2, 5))),
                       r.choice(["k", "a", "b"])))
        out.append("class Kd : Kb {\n  let d: int = %s; let e: int = %s;\n%s"
                   "  fn hook(x: int): int { return x * 2 + this.e; }\n"
                   "  fn viaSuper(x: int): int { return super.m(x) * 10 + this.d; }\n"
                   "  fn getD(): int { return this.d * 100 + this.e; }\n"
                   "  fn drun(n: int): int {\n    let s = this.d;\n"
                   "    for (let i = 0; i < n; i++) { %s s = s %% 100000; }\n    return s + this.e;\n  }\n"
                   "  fn dsrun(n: int): int {\n    let s: int = this.d;\n"
                   "    for (let i: int = 0; i < n; i++) { let h: Ks = new Ks(); h.tag = i + 1; %s s = s %% 100000; }\n"
                   "    return s + this.e;\n  }\n}" % (
                       small(), small(), "  fn m(x: int): int { return x * 10 + this.d; }\n" if kd_m else "",
                       " ".join(drun_body),
                       " ".join(r.choice(["s = s + super.m(i);", "s = s + this.viaSuper(i);", "let o%d: Kd = new Kd(); s = s + o%d.e;",
                                          "s = s + kleaf(i);", "s = s + this.getD();", "s = s + kmake(40);"]).replace("%d", str(j))
                                for j in range(r.randint(2, 5)))))
        out.append("class Ke : Kd { }")
        # Untyped overrides that change classes and functions while a compiled method runs:
        # at every call, and at one step of the caller's loop.
        out.append("class Kc1 : Kd {\n  fn hook(x) { %s return x; }\n}" % changes())
        out.append("class Kc2 : Kb {\n  fn hook(x) { if (x == %s) { %s } return x + 1; }\n}" % (r.choice(["0", "1", "2"]), changes()))
        out.append("class Kh {\n  let tag: int = 0;\n  fn Destructor() { if (this.tag == 2) { %s } }\n}" % changes())
        out.append("class Ks {\n  let tag: int = 0;\n  fn Destructor() { if (this.tag == %s) { %s } }\n}" % (
            r.choice(["2", "3"]), replace_running()))
        out.append("fn kparam(o: Kb, x: int): int { let r = o.m(x); return r + o.k; }")
        out.append("fn kpstep(o: Kb, x: int): int { let r = o.step(x); return r + o.getK(); }")
        out.append("fn kfield(o: Kb, v: int): int { o.k = v; o.b = o.b + 1; return o.k * 2 + o.a + o.b; }")
        out.append("fn klocal(v: int): int { let o = new Kb(); o.k = v; return o.k * 100 + o.a + o.b; }")
        out.append("fn kdlocal(v: int): int { let o = new Kd(); o.d = v; o.k = o.k + 1; return o.d + o.e * 10 + o.k; }")
        out.append("fn kstatic(x: int): int { let r = Kb.sm(x); return r + 1; }")
        out.append("fn kleaf(x: int): int { return x * %s + 1; }" % small())
        out.append("fn kcalls(x: int): int { let s = 0; for (let i = 0; i < 3; i++) { s = s + kleaf(x + i); } return s; }")
        out.append("fn khelp(x: int): int { return x + %s; }" % small())
        out.append("fn kuser(x: int): int { let t = khelp(x) * 2; return t + khelp(x + 1); }")
        out.append("fn kalt(x: int): int { return x * %s - 3; }" % small())
        # Compiled callers around the running methods: they go on after the change as well.
        out.append("fn kdrive(o: Kb, n: int): int { let t = o.run(n); t = t + kcalls(n) + o.k + kuser(n); return t + o.viaThis(1); }")
        out.append("fn kddrive(o: Kd, n: int): int { let t = o.drun(n); return t + o.viaSuper(2) + kstatic(n) + o.getD(); }")
        out.append("fn kdtor(o: Kb, t: int): int {\n  let s = o.k;\n  for (let i = 0; i < 3; i++) { let h = new Kh(); h.tag = t * i; "
                   "s = s + o.m(i) + kleaf(i) + o.%s; }\n  return s + o.k + kcalls(t);\n}" % r.choice(["k", "a", "b"]))
        # Makes and drops instances inside compiled code, as kchurn does from the top level.
        out.append("fn kmake(n: int): int { for (let j: int = 0; j < n; j++) { let c: Kb = new Kb(); c.k = j; } return n - n; }")
        # Makes and drops small arrays, so that cells a change let go of are used again.
        out.append("fn kchurn() { let junk = []; for (let i = 0; i < 1500; i++) { junk = [i, [i, i + 1], \"s\" + str(i)]; } }")

        def arg():
            return r.choice(["0", "1", "2", "3", "4"])
        probes = ["o.viaThis(%s)", "kparam(o, %s)", "kpstep(o, %s)", "kpstep(e, %s)", "kparam(d, %s)", "kparam(e, %s)", "d.viaSuper(%s)", "e.viaSuper(%s)",
                  "kstatic(%s)", "o.getK()", "d.getK()", "o.setK(%s)", "kfield(o, %s)", "kfield(d, %s)",
                  "kfield(new Kb(), %s)", "kfield(new Ke(), %s)", "klocal(%s)", "kdlocal(%s)", "d.getD()", "e.getD()",
                  "new Kd().getD()", "kcalls(%s)", "kuser(%s)", "o.run(%s)", "kdrive(o, %s)", "kddrive(d, %s)",
                  "kddrive(e, %s)", "new Kb().viaThis(%s)", "e.viaThis(%s)", "kdtor(o, %s)", "new Ke().run(%s)",
                  "o.srun(%s)", "d.srun(%s)", "d.dsrun(%s)", "e.dsrun(%s)"]
        chosen = r.sample(probes, r.randint(8, 16))
        out.append("fn kshow(tag, o, d, e) {\n  Console.WriteLine(tag);\n  %s\n}" % "\n  ".join(
            "try { Console.WriteLine(%s); } catch (x) { Console.WriteLine(\"error \", x.Code); }" % (
                p % arg() if "%s" in p else p) for p in chosen))

        def guarded(e):
            return "try { Console.WriteLine(%s); } catch (x) { Console.WriteLine(\"error \", x.Code); }" % e
        main.append("let ko = new Kb(); let kd = new Kd(); let ke = new Ke();")
        main.append("kshow(\"start\", ko, kd, ke);")
        for i in range(r.randint(2, 5)):
            k = r.random()
            if k < 0.35:
                main.append(changes())
                main.append("kchurn();")
            elif k < 0.6:
                main.append("let kc%d = new Kc1();" % i)
                main.append(guarded(r.choice(["kdrive(kc%d, %s)", "kddrive(kc%d, %s)", "kc%d.run(%s)", "kc%d.drun(%s)"]) % (i, r.choice(["1", "2", "3"]))))
            elif k < 0.85:
                main.append("let kc%d = new Kc2();" % i)
                main.append(guarded(r.choice(["kdrive(kc%d, %s)", "kc%d.run(%s)"]) % (i, r.choice(["1", "2", "3"]))))
            elif k < 0.93:
                main.append(guarded("kdtor(%s, 1)" % r.choice(["ko", "kd", "ke"])))
            else:
                main.append(guarded(r.choice(["%s.srun(%d)", "%s.dsrun(%d)"]) % (r.choice(["kd", "ke"]), r.randint(4, 8))))
            who = r.choice([("ko", "kd", "ke"), ("new Kb()", "new Kd()", "new Ke()"), ("ko", "new Kd()", "ke")])
            # Making an instance raises 6 once an override no longer fits its base's member.
            main.append("try { kshow(\"round %d\", %s); } catch (x) { Console.WriteLine(\"error \", x.Code); }" % (
                i, ", ".join(who)))
        main.append("Console.WriteLine(\"%s\");" % CLASS_CHANGE_END)

    def held_parts(self, out, main):
        """The end of the program while fibers wait above compiled code, and cancels of such
        fibers.

        Fibers call compiled methods (a chain of one to four levels of HBase, each owning an
        instance of HItem, arrays or a string, reached from the compiled hdrive or from the
        fiber's own function, now and then through an interpreted override whose try has catch
        and finally bodies) down to an interpreted override of hwait that waits for ever: a
        sleep, a yield nothing resumes, a resume of a fiber that sleeps or waits for an event,
        an event wait. Main waits until every fiber waits (a count, not a time), prints their
        states, cancels some of them (never all) and resumes those (nil), now and then starts
        more, and ends the program: VM.Exit from Main, from another fiber or from an override
        that compiled code called; an error no handler takes in another fiber (raised by script
        code, by compiled code, or by an override that compiled code called, also in Main); or
        Main returns with no work left (the fibers then only yield); or an end decided
        elsewhere (DECIDED_ENDINGS): by a destructor where interpreted code (an override that
        compiled code called) or compiled code releases its instance, by VM.Exit in an
        Array.Sort comparer or in an override that compiled code the comparer calls reaches, by
        VM.RaiseSignal (status 3). Now and then an instance alive at the end has a destructor
        that ends the program again with another code, which decides the status; and now and
        then Main resumes a fiber that yielded (a generator that goes on quietly) just before
        the end, which under --jit may be refused with 3 (HELD_RESUME_REFUSED, README lists it).
        No fiber ever goes on after its wait but such a generator (one that did would show the
        wake order README lists), no catch or finally body of a waiting fiber runs, and the only
        destructor output is the line of the last HItem let go: the count is known here, and the
        fibers that are neither cancelled nor yielding out of reach (Fiber.Run started them) nor
        resumed hold theirs until the end, so the line comes in the end's own release (the
        locals of the others go earlier under --jit, README lists it; they print nothing).
        Returns the statements that end Main."""
        r = self.r
        ending = self.ending = r.choice(HELD_ENDINGS + ("main-return",) + DECIDED_ENDINGS)
        code = r.choice(["5", "7", "9", "11", "42"])
        no_work = ending == "main-return"
        kinds = ["yield", "gen"] if no_work else ["sleep", "yield", "gen", "resume-sleep", "resume-event", "event", "events"]
        depth = r.randint(1, 4)
        mids = {i for i in range(depth - 1) if r.random() < 0.4}

        # The levels: what each owns, made before the call of the next level and used after it.
        items = 1  # hdrive's own
        levels = []
        for i in range(depth):
            owners, uses = [], []
            for j in range(r.randint(1, 3)):
                k = r.randint(0, 5)
                if k <= 1:
                    owners.append("let k%d: HItem = new HItem(); k%d.v = n + %d;" % (j, j, j))
                    uses.append("k%d.v" % j)
                    items += 1
                elif k == 2:
                    owners.append("let a%d: [int] = [n, %s, %s];" % (j, self.ilit(), r.choice(["1", "2", "n"])))
                    uses.append(r.choice(["a%d[1]" % j, "len(a%d)" % j, "a%d[0]" % j]))
                elif k == 3:
                    owners.append("let a%d: [int] = Array.Create(%d, Type.Int); a%d[0] = n;" % (j, r.randint(1, 6), j))
                    uses.append("a%d[0] + len(a%d)" % (j, j))
                elif k == 4:
                    owners.append("let s%d: string = this.name + \"-%d\";" % (j, i))
                    uses.append("len(s%d)" % j)
                else:
                    owners.append("let f%d: [float] = [0.5, float(n)];" % j)
                    uses.append("len(f%d)" % j)
            nxt = "hwait" if i == depth - 1 else ("hm%d" % i if i in mids else "hl%d" % (i + 1))
            levels.append("  fn hl%d(n: int): int {\n    %s\n    let r: int = this.%s(n);\n    return r + %s;\n  }" % (
                i, " ".join(owners), nxt, " + ".join(uses)))
        out.append("global hgone = 0;\nglobal hready = 0;\nglobal hev = -1;\nglobal hev2 = -1;")
        # TOTAL is filled in below, when the fibers are known.
        out.append("class HItem {\n  let v: int = 0;\n  fn Destructor() { hgone = hgone + 1; "
                   "if (hgone == TOTAL) { Console.WriteLine(\"held items finalised \", hgone); } }\n}")
        out.append("class HBase {\n  let name: string = \"hb\";\n  let w: int = 1;\n"
                   "  fn hwait(x: int): int { return x + this.w; }\n%s%s\n}" % (
                       "".join("  fn hm%d(n: int): int { return this.hl%d(n); }\n" % (i, i + 1) for i in sorted(mids)),
                       "\n".join(levels)))
        out.append("class HPlain : HBase { }")
        out.append("fn hdrive(o: HBase, n: int): int {\n  let k: HItem = new HItem(); k.v = n; let a: [int] = [n, 2];\n"
                   "  let r: int = o.hl0(n);\n  return r + k.v + a[1];\n}")

        def wait(kind):
            return {"sleep": "Fiber.Sleep(1000000 + x);", "yield": "yield x;", "gen": "yield x;",
                    "resume-sleep": "Fiber.Resume(hsleeper());", "resume-event": "Fiber.Resume(hwaiter());",
                    "event": "Event.WaitOne(hev);", "events": "Event.WaitFor([hev, hev2]);"}[kind]
        classes = []

        def waiting_class(kind):
            k = len(classes)
            body = wait(kind)
            # (A generator goes on after its wait: no catch or finally body of its own.)
            if kind != "gen" and r.random() < 0.4:
                body = ("try { %s } catch (e) { Console.WriteLine(\"never caught \", e.Code); } "
                        "finally { Console.WriteLine(\"never finally\"); }" % body)
            # A generator goes on quietly once resumed; the others never go on.
            woke = "" if kind == "gen" else " Console.WriteLine(\"never woke\");"
            text = "class HW%d : HBase {\n  fn hwait(x) { hready += 1; %s%s return x; }\n" % (k, body, woke)
            for i in sorted(mids):
                if kind != "gen" and r.random() < 0.5:
                    text += ("  fn hm%d(x) { try { return this.hl%d(x); } catch (e) { Console.WriteLine(\"never caught \", e.Code); } "
                             "finally { Console.WriteLine(\"never finally\"); } return 0; }\n" % (i, i + 1))
            classes.append(text + "}")
            return "HW%d" % k
        out.append("fn async hsleeper() { Fiber.Sleep(1000000); return 0; }")
        out.append("fn async hwaiter() { return Event.WaitOne(hev); }")
        # A fiber's own function calls the compiled hdrive, or the chain itself.
        out.append("fn async hrun(o, n) { return hdrive(o, n); }")
        out.append("fn async hrun2(o, n) { let k = new HItem(); return o.hl0(n) + k.v; }")
        total = 0
        main.append("Console.WriteLine(\"held warm \", hdrive(new HPlain(), %d));" % r.randint(0, 9))
        total += items
        used = set()
        # Fibers that Fiber.Run starts and that yield: nothing can reach them once they wait, so
        # they go then, as a cancelled one goes (their locals too). Fiber 0 is never one of them.
        unreachable = set()
        generators = set()  # fibers of kind "gen" Main may resume

        def start(count, first):
            nonlocal total
            for i in range(first, first + count):
                kind = r.choice(kinds)
                used.add(kind)
                if kind == "gen":
                    generators.add(i)
                cls = waiting_class(kind)
                runner = r.choice(["hrun", "hrun", "hrun2"])
                total += items  # hrun2's own HItem stands for hdrive's
                n = r.randint(1, 9)
                k = r.random()
                if k < 0.6:
                    main.append("let hf%d = %s(new %s(), %d); Scheduler.Schedule(hf%d);" % (i, runner, cls, n, i))
                elif k < 0.8 or (kind in ("yield", "gen") and (i == 0 or not self.RUN_YIELDS)):
                    # Started detached at once: runs to its wait before Main goes on.
                    main.append("let hf%d = %s(new %s(), %d); Fiber.Resume(hf%d, true);" % (i, runner, cls, n, i))
                else:
                    # A closure run as a fiber of its own, reached by its id.
                    main.append("let hf%d = Fiber.FromId(Fiber.Run(fn () { return hdrive(new %s(), %d); }));" % (i, cls, n))
                    if kind in ("yield", "gen"):
                        unreachable.add(i)
            main.append("let hw%d = 0; while (hready < %d && hw%d < 3000) { Fiber.Sleep(1); hw%d += 1; }" % (
                first, first + count, first, first))
            main.append("Console.WriteLine(\"held waiting \", hready);")
        count = r.randint(1, 6)
        events_at = len(main)
        start(count, 0)
        for i in range(count):
            main.append("Console.WriteLine(\"held state \", Fiber.Status(hf%d), \" \", Fiber.IsDone(hf%d));" % (i, i))
        # Cancels: never all that would hold their items to the end, so that the last HItem
        # goes at the end.
        holding = [i for i in range(count) if i not in unreachable]
        cancelled = r.sample(holding, r.randint(0, len(holding) - 1))
        for i in cancelled:
            main.append("Console.WriteLine(\"held cancel \", Fiber.Cancel(hf%d), \" \", Fiber.IsDone(hf%d));" % (i, i))
        if cancelled:
            main.append("Fiber.Sleep(%s);" % r.choice(["0", "1", "3"]))
            main.append("let hjunk = []; for (let i = 0; i < %d; i++) { hjunk = [i, \"c\" + str(i), [i]]; }" % r.choice([10, 300, 1500]))
            for i in cancelled:
                main.append("Console.WriteLine(\"held after cancel \", Fiber.Resume(hf%d), \" \", Fiber.Cancel(hf%d));" % (i, i))
        if r.random() < 0.3:
            more = r.randint(1, 3)
            start(more, count)
            count += more
        if used & {"event", "events", "resume-event"}:
            main.insert(events_at, "hev = Event.Create(); hev2 = Event.Create();")
        # A generator resumed again: it goes on and ends, letting go of its items, while another
        # fiber holds its own until the end (so that the last HItem still goes there).
        resumable = sorted(generators - unreachable - set(cancelled))
        holders = [i for i in range(count) if i not in unreachable and i not in cancelled]
        if resumable and r.random() < 0.5:
            g = r.choice(resumable)
            if any(h != g for h in holders):
                main.append("try { Console.WriteLine(\"held resumed \", Fiber.Resume(hf%d) != nil); } catch (e) { "
                            "Console.WriteLine(\"held resume refused \", e.Code); }" % g)
        # Now and then an instance alive at the end ends the program again from the exit's
        # destructors, with a code of its own (which decides the status).
        self.again = r.random() < 0.3
        if self.again:
            out.append("global hagain = nil;")
            out.append("class HAgain { fn Destructor() { VM.Exit(%s); } }" % r.choice(["12", "13"]))
            main.insert(0, "hagain = new HAgain();")

        def decided(kind, c):
            """The statements of an end of DECIDED_ENDINGS with code c (a literal or a name)."""
            nonlocal total
            if kind in ("exit-dtor", "error-dtor", "raise-signal-compiled", "exit-sort-compiled"):
                total += items  # the compiled chain's own HItems
            if kind == "exit-dtor-compiled":
                total += 1  # hbomb's HItem
            return {"exit-dtor": "hdrive(new HDrop(), %s);" % c, "error-dtor": "hdrive(new HDropBad(), %s);" % c,
                    "exit-dtor-compiled": "hbomb(%s);" % c,
                    "exit-sort": "hcode = %s; Array.Sort([3, 1, 2], hcmp);" % c,
                    "exit-sort-compiled": "hcode = %s; Array.Sort([3, 1, 2], hcmp2);" % c,
                    "raise-signal": "VM.RaiseSignal(15);", "raise-signal-compiled": "hdrive(new HSignal(), %s);" % c}[kind]

        # The end.
        end = ["Console.WriteLine(\"held ending\");"]
        if ending == "exit-main":
            end.append("VM.Exit(%s);" % code)
        elif ending in ("exit-main-compiled", "error-main-compiled"):
            end.append("hdrive(new %s(), %s);" % ("HExit" if ending == "exit-main-compiled" else "HThrow", code))
            total += items
        elif ending == "main-return":
            end.append("return %s;" % code)
        elif ending in DECIDED_ENDINGS and r.random() < 0.5:
            end.append(decided(ending, code))
        else:
            if ending in DECIDED_ENDINGS:
                body = decided(ending, "c") + " return 0;"
            else:
                body = {"exit-fiber": "VM.Exit(c); return 0;", "exit-fiber-compiled": "return hdrive(new HExit(), c);",
                        "error-fiber": r.choice(["let a = [1]; return a[c];"] + [t % "c" for t in self.THROWN]),
                        "error-fiber-compiled": "return hraise(c);", "error-hook": "return hdrive(new HThrow(), c);"}[ending]
            if ending in ("exit-fiber-compiled", "error-hook"):
                total += items
            if ending == "error-fiber-compiled":
                total += 1
            out.append("fn async hender(c) { Fiber.Sleep(%s); Console.WriteLine(\"held ending\"); %s }" % (
                r.choice(["0", "2"]), body))
            end = ["Scheduler.Schedule(hender(%s));" % code]
            if r.random() < 0.5:
                end.append("Fiber.Sleep(1000000);")
        out.append("class HExit : HBase { fn hwait(x) { VM.Exit(x); return x; } }")
        out.append("class HThrow : HBase { fn hwait(x) { %s return x; } }" % r.choice(
            ["let q = [x]; q[x + 1] = q[x * 2];"] + [t % "x" for t in self.THROWN]))
        out.append("fn hraise(n: int): int { let k: HItem = new HItem(); k.v = n; let a: [int] = [n]; return a[n] + k.v; }")
        if ending in DECIDED_ENDINGS:
            out.append("global hcode = 0;")
            out.append("class HBomb {\n  let c: int = 0;\n  fn Destructor() { VM.Exit(this.c); Console.WriteLine(\"never after the exit\"); }\n}")
            out.append("class HBad {\n  let c: int = 0;\n  fn Destructor() { let q = [this.c]; Console.WriteLine(\"never \", q[this.c + 3]); }\n}")
            out.append("class HDrop : HBase { fn hwait(x) { let b = new HBomb(); b.c = x; b = nil; "
                       "Console.WriteLine(\"never after the drop\"); return x; } }")
            out.append("class HDropBad : HBase { fn hwait(x) { let b = new HBad(); b.c = x; b = nil; "
                       "Console.WriteLine(\"never after the drop\"); return x; } }")
            out.append("class HSignal : HBase { fn hwait(x) { VM.RaiseSignal(15); Console.WriteLine(\"never after the signal\"); return x; } }")
            out.append("fn hbomb(n: int): int { let k: HItem = new HItem(); k.v = n; let b: HBomb = new HBomb(); b.c = n; "
                       "let a: [int] = [n, 1]; return b.c + k.v + a[1]; }")
            out.append("fn hcmp(p, q) { if (p == 1 || q == 1) { VM.Exit(hcode); Console.WriteLine(\"never after the exit\"); } return p <= q; }")
            out.append("fn hcmp2(p, q) { if (p == 1 || q == 1) { hdrive(new HExit(), hcode); } return p <= q; }")
        out.extend(classes)
        at = next(i for i, t in enumerate(out) if t.startswith("class HItem"))
        out[at] = out[at].replace("TOTAL", str(total))
        return end

    def lookup_parts(self, out, main):
        """Results that library functions build when their work completes, awaited while other
        fibers wait above compiled code: before each await a new fiber calls a compiled method
        (LBase.lrun, owning an array) down to an interpreted override that sleeps a little, so
        that the result arrives while that fiber's wait is held above the machine frames. The
        lookups are of numeric addresses (no name service), the reads of a file the program
        writes first; now and then two calls are made before their awaits. The fibers print
        nothing and count themselves when done (they go on after their waits, whose order
        README lists as a difference); Main waits for the count."""
        r = self.r
        out.append("global ldone = 0;")
        out.append("class LBase {\n  fn lhook(x: int): int { return x; }\n"
                   "  fn lrun(n: int): int { let a: [int] = Array.Create(3, Type.Int); a[1] = this.lhook(n); return a[1] + len(a); }\n}")
        out.append("class LSleep : LBase { fn lhook(x) { Fiber.Sleep(%s); return x; } }" % r.choice(["3", "10", "40"]))
        out.append("fn async lwaiter(n) { let r = new LSleep().lrun(n); ldone += 1; return r; }")
        calls = ['Net.ResolveDNSAsync("127.0.0.1")', 'Net.ResolveIPv4Async("127.0.0.1")', 'Net.ResolveIPv6Async("::1")',
                 'Net.ResolveDNSAsync("::1")', "File.ReadTextAsync(lpath)", "File.Sha256Async(lpath)"]
        main.append("lpath = Directory.CreateTemp(\"lookups\") + \"/l.txt\"; File.WriteText(lpath, \"looked up\");")
        # Each lookup awaited by a fiber of its own (Main does not await), one after the other.
        out.append("global lpath = \"\";\nglobal llooked = 0;")
        count = r.randint(1, 4)
        for i in range(count):
            if r.random() < 0.3:
                body = "let p = %s; let q = %s; Console.WriteLine(\"lookup \", await p, \" \", await q);" % (
                    r.choice(calls), r.choice(calls))
            else:
                body = "Console.WriteLine(\"lookup \", await %s);" % r.choice(calls)
            out.append("fn async llook%d() { %s llooked += 1; }" % (i, body))
            main.append("Scheduler.Schedule(lwaiter(%d)); Scheduler.Schedule(llook%d());" % (i, i))
            main.append("let lw%d = 0; while (llooked < %d && lw%d < 5000) { Fiber.Sleep(1); lw%d += 1; }" % (i, i + 1, i, i))
        main.append("let lw = 0; while (ldone < %d && lw < 5000) { Fiber.Sleep(1); lw += 1; }" % count)
        main.append("Console.WriteLine(\"lookups done \", ldone); File.Delete(lpath); "
                    "Directory.Delete(String.Substr(lpath, 0, len(lpath) - 6));")

    def throw_end_parts(self, out, main):
        """Ends by a thrown exception that no try on the fiber takes, in places other than the
        script code's own frames (THROW_ENDINGS): in a destructor where interpreted code (Main)
        or compiled code releases its instance, in an interpreted override that compiled code
        called (tdrive, owning instances), in the callback of a file watch or of
        Stream.ReadAsync; or, with a try around, the same throws reported and dropped and the
        program ended by VM.Exit. Now and then fibers wait above compiled code meanwhile (they
        never wake), an instance alive at the end throws from its destructor in the exit's pass
        (the status becomes its code), and one instance that a compiled frame of the throw owns
        has a destructor that prints (after the report, as interpreted) or ends the program
        again with VM.Exit. Only one destructor prints, so that the order of the exit's pass
        (heap order, which the modes' allocations may change) shows nowhere. Returns the
        statements that end Main."""
        r = self.r
        ending = self.ending = r.choice(THROW_ENDINGS)
        code = r.choice(["5", "9", "42", "77", "256"])
        contained = r.random() < 0.25
        out.append("global tready = 0;\nglobal tdir = \"\";")
        out.append("class TNote { let v: int = 0; fn Destructor() { let q = [this.v]; q[0] = q[0] + 1; } }")
        printing = r.choice(["none", "mark", "bomb"]) if ending == "throw-hook" else "none"
        out.append("class TMark { let v: int = 0; fn Destructor() { Console.WriteLine(\"tmark gone \", this.v); } }")
        out.append("class TBomb { let v: int = 0; fn Destructor() { Console.WriteLine(\"tbomb ends again\"); VM.Exit(this.v); } }")
        out.append("class TLoud { let c: int = 0;\n  fn Destructor() { let held = [this.c, \"tloud\"]; "
                   "throw new Exception(this.c, \"thrown by a destructor \" + held[1]); }\n}")
        owner = {"none": "", "mark": " let m: TMark = new TMark(); m.v = n;",
                 "bomb": " let b: TBomb = new TBomb(); b.v = n + 1;"}[printing]
        # The chain is reached through methods (compiled, called on the override's class).
        out.append("class TBase {\n  fn thook(x: int): int { return x; }\n"
                   "  fn tl0(n: int): int { let k: TNote = new TNote(); k.v = n; let a: [int] = [n, 1]; return this.thook(n) + k.v + a[1]; }\n"
                   "  fn tdrive(n: int): int { let k: TNote = new TNote(); k.v = n; let r: int = this.tl0(n); return r + k.v; }\n"
                   "  fn tdrive2(n: int): int {%s let k: TNote = new TNote(); k.v = n; let r: int = this.tl0(n); return r + k.v; }\n}" % owner)
        out.append("class TThrow : TBase { fn thook(x) { let held = [x, \"thook\"]; throw new Exception(x, \"thrown above compiled code \" + held[1]); } }")
        out.append("class TSleep : TBase { fn thook(x) { tready += 1; Fiber.Sleep(1000000 + x); Console.WriteLine(\"never woke\"); return x; } }")
        out.append("fn tdrop(n: int): int { let k: TNote = new TNote(); k.v = n; let b: TLoud = new TLoud(); b.c = n; return b.c + k.v; }")
        out.append("fn async tsleeper(n) { return new TSleep().tdrive(n); }")
        out.append("fn twatch(event, id) { File.Delete(tdir + \"/t.txt\"); Directory.Delete(tdir); tcalled = 1; "
                   "throw new Exception(tcode, \"thrown by a watch's callback \" + event.event + str(id >= 0)); }")
        out.append("fn tread(data) { let held = [data, \"tread\"]; tcalled = 1; throw new Exception(tcode, \"thrown by a read's callback \" + held[1]); }")
        out.append("fn tport(s) { let a = Stream.LocalAddr(s); return Convert.ParseInt(String.Substr(a, String.LastIndexOf(a, \":\") + 1)); }")
        out.append("global tcode = 0;\nglobal tpass = nil;\nglobal tcalled = 0;")
        sleepers = r.choice([0, 0, 1, 3])
        for i in range(sleepers):
            main.append("Scheduler.Schedule(tsleeper(%d));" % i)
        if sleepers:
            main.append("let tw = 0; while (tready < %d && tw < 3000) { Fiber.Sleep(1); tw += 1; }" % sleepers)
            main.append("Console.WriteLine(\"thrown waiting \", tready);")
        if printing == "none" and r.random() < 0.3:
            # An instance alive at the end that throws from the exit's pass (not beside a
            # printing destructor: the pass's order would show).
            main.append("tpass = new TLoud(); tpass.c = %s;" % r.choice(["12", "13"]))
        main.append("tcode = %s;" % code)
        act = {"throw-dtor": "let tl = new TLoud(); tl.c = tcode; tl = nil;",
               "throw-dtor-compiled": "tdrop(tcode);",
               "throw-hook": "new TThrow().tdrive2(tcode);",
               "throw-watch": "tdir = Directory.CreateTemp(\"twatch\"); FileWatch.Open(tdir, \"create\", twatch); "
                              "File.WriteText(tdir + \"/t.txt\", \"x\");",
               "throw-read": "Scheduler.Schedule(treader());"}[ending]
        if ending in ("throw-watch", "throw-read"):
            # Main waits for the callback's call (the throw there ends the program: Main never
            # wakes again; had it been dropped, Main would go on).
            act += " let tw2 = 0; while (tcalled == 0 && tw2 < 60000) { Fiber.Sleep(1); tw2 += 1; } Fiber.Sleep(1);"
        out.append("fn async treader() { let tlis = Stream.Listen(\"tcp\", 0); let tcli = Stream.Connect(\"tcp\", \"127.0.0.1\", tport(tlis)); "
                   "let tsrv = Stream.Accept(tlis); let trd = Stream.ReadAsync(tcli, 0, 0, tread); "
                   "Stream.WriteString(tsrv, \"hi\"); Stream.Close(tsrv); Console.WriteLine(\"read \", await trd); "
                   "Stream.Close(tcli); Stream.Close(tlis); return 0; }")
        end = ["Console.WriteLine(\"thrown ending\");"]
        if contained:
            # A try open on the fiber: each throw is reported and dropped where it was called
            # (the callbacks between the fibers' turns have no try below them: not those).
            if ending in ("throw-watch", "throw-read"):
                ending = self.ending = "throw-dtor"
                act = "let tl = new TLoud(); tl.c = tcode; tl = nil;"
            end.append("try { %s Console.WriteLine(\"thrown contained\"); } catch (e) { Console.WriteLine(\"thrown caught \", e.Code); }" % act)
            end.append("VM.Exit(%s);" % r.choice(["3", "7"]))
        else:
            end.append(act)
            end.append("Console.WriteLine(\"never after the throw\");")
        end.append("return 0;")
        return end

    def quit_program(self):
        """A program run under --debug with `q` typed at a stop (the JIT is off there, so only
        the rule is checked, see quit_check): a breakpoint in a destructor (its first hit may
        come where Main releases an instance, at Main's end, or in the exit's pass after
        VM.Exit or an error), in the comparer of Array.Sort, or none and the post-mortem stop of
        an error no handler takes (raised, thrown, in a comparer, in a destructor). Every
        instance is made before anything can stop, and each destructor prints its id once
        before anything else. Returns (text, typed input, count of instances)."""
        r = self.r
        lines = ["global qall = [];", "global qg = nil;",
                 "class QItem {", "  let id: int = 0;", "  let data = nil;",
                 "  fn Destructor() {",
                 "    let held = [this.id, \"held by the destructor\"];",  # line 7: the destructor's stop
                 "    Console.WriteLine(\"qgone \", held[0]);",
                 "  }", "}",
                 "fn qcmp(a, b) {",
                 "    let held = [a, b, \"held by the comparer\"];",  # line 12: the comparer's stop
                 "    return held[0].id <= held[1].id;",
                 "}",
                 "fn qfail(a, b) { let z = 0; return a.id / z < b.id; }",
                 "fn qthrow(a, b) { throw new Exception(31, \"thrown by a comparer\"); }",
                 "class QLoud : QItem { fn Destructor() { throw new Exception(32, \"thrown by a destructor\"); } }",
                 "fn qmake(n) { let k = new QItem(); k.id = n; k.data = [n, \"data \" + str(n)]; return k; }",
                 "fn Main() {"]
        n = r.randint(2, 6)
        body = []
        for i in range(n):
            k = r.random()
            if k < 0.3:
                body.append("qg = qmake(%d);" % i if i == 0 else "Array.Append(qall, qmake(%d));" % i)
            elif k < 0.6:
                body.append("let q%d = qmake(%d);" % (i, i))
            else:
                body.append("Array.Append(qall, qmake(%d));" % i)
        locals_ = [b.split()[1] for b in body if b.startswith("let ")]
        loud = r.random() < 0.2
        if loud:
            body.append("let ql = new QLoud(); ql.id = %d;" % n)
            n += 1
        body.append("let qs = [qmake(%d), qmake(%d), qmake(%d)];" % (n, n + 1, n + 2))
        n += 3
        stop = r.choice(["dtor", "dtor", "cmp", "post"])
        if stop == "cmp":
            body.append("Array.Sort(qs, qcmp);")
        for _ in range(r.randint(0, 2)):
            if locals_ and r.random() < 0.5:
                body.append("%s = nil;" % locals_.pop())
            else:
                body.append("Array.Sort(qs, qcmp);")
        if loud and r.random() < 0.5:
            body.append("ql = nil;")
        ending = r.choice(["return 0;", "VM.Exit(4);", "let qz = 0; Console.WriteLine(1 / qz);",
                           "throw new Exception(33, \"thrown by Main\");", "Array.Sort(qs, qfail);", "Array.Sort(qs, qthrow);"])
        if stop == "post" and ending in ("return 0;", "VM.Exit(4);") and not loud:
            ending = "Array.Sort(qs, qfail);"
        body.append("Console.WriteLine(\"qmain ends \", len(qall));")
        body.append(ending)
        lines += ["  " + b for b in body] + ["}"]
        typed = {"dtor": "b 7\nc\nbt\nq\n", "cmp": "b 12\nc\nbt\nq\n", "post": "c\nbt\nq\n"}[stop]
        return "\n".join(lines) + "\n", typed, n

    def program(self):
        r = self.r
        out = ["#!/usr/bin/env tarvikvm"]
        # Fixed shapes with random parts: recursion, division, arrays, strings, fields.
        out.append("fn rec(n: int): int { if (n <= 0) { return %s; } return rec(n - 1) %s %s; }" % (
            self.ilit(), r.choice(["+", "*", "^", "-"]), r.choice(["n", "1", "n * n", "(n / 2)"])))
        out.append("fn divmod(a: int, b: int): int { return a / b + a %% b * %s; }" % r.choice(["2", "7", "-3"]))
        out.append("fn divimm(a: int): int { return a / %s + a %% %s; }" % (r.choice(["2", "3", "-1", "7"]), r.choice(["2", "5", "-1", "8"])))
        out.append("fn arr_sum(xs: [int]): int { let s = 0; iter (i from 0 to len(xs) - 1) { s += xs[i] %s %s; } return s; }" % (
            r.choice(["*", "+", "-", "^"]), r.choice(["i", "2", "3"])))
        out.append("fn arr_at(xs: [int], i: int): int { return xs[i] %s 1; }" % r.choice(["+", "*"]))
        out.append("fn arr_fill(xs: [int], v: int): int { iter (i from 0 to len(xs) - 1) { xs[i] = v %s i; } return len(xs); }" %
                   r.choice(["+", "*", "-"]))
        out.append("fn farr(xs: [float], k: float): float { let s = 0.0; iter (i from 0 to len(xs) - 1) { xs[i] = xs[i] * k; s += xs[i]; } return s; }")
        out.append("fn str_count(t: string, c: char): int { let n = 0; iter (i from 0 to len(t) - 1) { if (t[i] == c) { n += 1; } } return n; }")
        out.append("fn str_at(t: string, i: int): int { return int(t[i]); }")
        out.append("fn str_make(t: string, k: int): string { let u = t + \"-\"; return u + (k > 1 ? t : \"\"); }")
        out.append("fn str_fail(t: string, d: int): int { let u = t + t; return len(u) / d; }")
        out.append("fn blk_fail(n: int, d: int): int { let b = Buffer.Create(n, 1); b[0] = n; return b[0] % d + len(b); }")
        out.append("class Cell { let v: int = %s; let f: float = %s;\n"
                   "  fn Bump(k: int): int { this.v += k; return this.v %s 3; }\n"
                   "  fn Scale(k: float): float { this.f = this.f * k + 1.0; return this.f; }\n"
                   "  fn Div(k: int): int { this.v += 1; this.v = this.v / k; return this.v; }\n"
                   "  fn Twice(k: int): int { return this.Bump(k) + this.Bump(k); }\n}" % (
                       self.ilit(), self.flit(), r.choice(["*", "+", "%", "/"])))
        out.append("class Cell2 : Cell { let w: int = 4; }")
        out.append("fn cell_sum(p: Cell, k: int): int { p.v = p.v + k; return p.v * 2 + k; }")
        out.append("fn cell_new(k: int): int { let p = new Cell(); p.v = k; return p.Bump(k) + p.v; }")
        # A compiled caller with floats in registers across calls of a compiled callee that calls
        # the maths library (which may change any vector register).
        out.append("fn lib_leaf(x: float, k: int): float { if (k > 0) { return lib_leaf(x, k - 1); } return Math.%s; }" %
                   r.choice(["Pow(x, 2.0)", "Sin(x)", "Exp(x * 0.01)", "Atan2(x, 3.0)", "Log1p(x * x)"]))
        out.append("fn lib_caller(n: int): float {\n  let a = 1.5; let b = 2.5; let c = %s; let d = 4.5; let t = 0.0;\n"
                   "  for (let i = 0; i < n; i++) { t += lib_leaf(a + t * 0.0, %s); a = a + 1.0; b = b * 1.5; "
                   "c = c - 0.5; d = d + b + c; }\n  return t + a + b + c + d;\n}" % (self.flit(), r.choice(["0", "1", "i % 3"])))
        # Loops over float fields: through one instance or two that may be one, with joins,
        # breaks and continues, an inner loop, int fields beside them.
        def loop_body(depth):
            shapes = ["p.f = p.f %s %s;" % (r.choice(["+", "-", "*"]), r.choice(["0.5", "1.25", "float(i)", "q.f"])),
                      "if (p.f > %s) { p.f = p.f - %s; %s }" % (r.choice(["2.0", "10.0", "-1.0"]), r.choice(["3.0", "0.5"]),
                                                                r.choice(["", "continue;", "break;", "q.f = 1.0;"])),
                      "q.f = q.f + p.f * 0.25;", "t += p.f;", "p.v += 1;", "p.f = %s;" % r.choice(["0.75", "t"]),
                      "t = t * 0.5 + q.f;", "t += Math.Sin(p.f) + Math.Pow(1.5, t * 0.0 + 2.0);",
                      "if (p.f < 0.5 || p.v > 9) { t += 1.0; }"]
            if depth == 0 and r.random() < 0.3:
                shapes.append("for (let j = 0; j < 3; j++) { %s }" % " ".join(loop_body(1)))
            return [r.choice(shapes) for _ in range(r.randint(1, 4))]
        out.append("fn cell_loop(p: Cell, q: Cell, k: int): float {\n  let t = 0.0;\n"
                   "  for (let i = 0; i < k; i++) { %s }\n  return t + p.f + q.f;\n}" % " ".join(loop_body(0)))
        # Compound stores at negative and computed indexes, stores past the end.
        out.append("fn cstore(xs: [int], i: int, v: int): int { xs[i] %s= v; xs[i %s 1] += 1; return xs[i]; }" % (
            r.choice(["+", "-", "*", "^"]), r.choice(["-", "+"])))
        out.append("fn cfstore(xs: [float], i: int, v: float): float { xs[i] %s= v; return xs[i]; }" % r.choice(["+", "-", "*"]))
        out.append("fn clast(xs: [int]): int { xs[-1] *= 3; xs[0] += 1; return xs[-1]; }")
        out.append(STORE_AT)
        out.append("fn fstore_at(xs: [float], i: int): int { xs[i] = 0.5; return len(xs); }")
        # Self-calls whose arguments are calls.
        out.append("fn half(n: int): float { return n / 2.0; }")
        out.append("fn srec(n: int, x: float): float { if (n <= 0) { return x; } let r = srec(0, half(n)); return r; }")
        out.append("fn irec(n: int, k: int): int { if (n <= 0) { return k; } return irec(n - 1, divimm(k) %s 1); }" % r.choice(["+", "-"]))
        # Temporaries the function owns when an error leaves it.
        out.append("fn lit_raise(xs: [int], i: int): int { let a: [int] = [1, xs[i]]; return len(a); }")
        out.append("fn boom(n: int): string { return \"x\" + Convert.ToString(10 / n); }")
        out.append("fn cat_raise(a: string, n: int): int { let s = a + \"-\" + boom(n) + \"!\"; return len(s); }")
        out.append("fn hash_raise(a: string, n: int): int { let h = Hash.Blake2b(a + \"-suffix\", n); return len(h); }")
        # Returns and locals of another type, char casts, natives that answer nil, Memory.
        out.append("fn ret_f(a: int): float { return a; }")
        out.append("fn ret_c(c: char): int { return c; }")
        out.append("fn ret_b(a: int, b: int): bool { return a || b; }")
        out.append("fn loc_f(a: int): float { let y: float = a; return y / 2; }")
        out.append("fn to_char(x: int): char { return (char) x; }")
        out.append("fn try_int(t: string): int { return Convert.TryParseInt(t); }")
        out.append("fn parse_bool(t: string): bool { return Convert.ParseBool(t); }")
        out.append("fn parse_char(t: string): char { return Convert.ParseChar(t); }")
        out.append("fn mem_blk(b: block, x: float, o: int): float { Memory.WriteFloat64(b, x, o); "
                   "Memory.Write32(b, %s, 4); return Memory.ReadFloat64(b, o) + Memory.Read8(b, %s); }" % (
                       self.ilit(), r.choice(["0", "4", "7", "15", "16"])))
        out.append("fn mem_raw(p: int, x: float, o: int): float { Memory.WriteFloat32(p, x, o); Memory.Write64(p, %s, 8); "
                   "return Memory.ReadFloat32(p, o) + Memory.Read64(p, 8); }" % self.ilit())
        for i in range(r.randint(2, 5)):
            out.append(self.int_function("fi%d" % i) if r.random() < 0.65 else self.float_function("ff%d" % i))
        out.append("fn Main() {")
        main = []
        ivals = ["0", "1", "-1", "3", "17", "-5", "1000", "4611686018427387903", "-4611686018427387904",
                 "9223372036854775807", "(-9223372036854775807 - 1)", "2305843009213693952"]
        fvals = ["0.0", "1.5", "-2.25", "1e308", "0.1", "-0.0"]

        def guarded(e):
            return "try { Console.WriteLine(%s); } catch (e) { Console.WriteLine(\"error \", e.Code); }" % e
        for name, params, _ in self.funcs:
            for _ in range(3):
                args = [r.choice(ivals) if t == "int" else r.choice(fvals) for t in params]
                main.append(guarded("%s(%s)" % (name, ", ".join(args))))
        # Shallow: compiled calls do not count against the interpreter's frame limit (--frames=).
        main.append(guarded("rec(%s)" % r.choice(["0", "5", "30"])))
        for _ in range(3):
            main.append(guarded("divmod(%s, %s)" % (r.choice(ivals), r.choice(["0", "1", "-1", "3", "7"]))))
            main.append(guarded("divimm(%s)" % r.choice(ivals)))
        main.append("let xs: [int] = [%s];" % ", ".join(r.choice(["1", "2", "3", "-4", "100"]) for _ in range(r.randint(1, 6))))
        main.append(guarded("arr_sum(xs)"))
        main.append(guarded("arr_fill(xs, %s)" % r.choice(ivals)))
        main.append(guarded("arr_sum(xs)"))
        for _ in range(3):
            main.append(guarded("arr_at(xs, %s)" % r.choice(["0", "1", "-1", "-2", "5", "6", "-7", "100"])))
        main.append("let fs: [float] = [%s];" % ", ".join(r.choice(["0.5", "2.0", "-1.25", "3.0"]) for _ in range(r.randint(1, 4))))
        main.append(guarded("farr(fs, %s)" % r.choice(fvals)))
        main.append("Console.WriteLine(fs);")
        text = r.choice(['"banana"', '"a"', '""', '"Hello, World"', '"abcabcabc"'])
        main.append(guarded("str_count(%s, '%s')" % (text, r.choice("abl,"))))
        for _ in range(2):
            main.append(guarded("str_at(%s, %s)" % (text, r.choice(["0", "1", "-1", "5", "40"]))))
        main.append(guarded("str_make(%s, %s)" % (text, r.choice(["0", "1", "3"]))))
        main.append(guarded("str_fail(%s, %s)" % (text, r.choice(["0", "1", "2"]))))
        main.append(guarded("blk_fail(%s, %s)" % (r.choice(["1", "3"]), r.choice(["0", "2"]))))
        idx = ["0", "1", "-1", "-2", "-3", "2", "3", "5", "-9", "(len(xs) - 1)"]
        for _ in range(3):
            main.append(guarded("cstore(xs, %s, %s)" % (r.choice(idx), r.choice(ivals))))
            main.append(guarded("store_at(xs, %s, %s)" % (r.choice(idx + ["len(xs)", "len(xs) + 2", "20000000"]), r.choice(ivals))))
        main.append(guarded("clast(xs)"))
        main.append("Console.WriteLine(xs);")
        main.append(guarded("cfstore(fs, %s, %s)" % (r.choice(idx), r.choice(fvals))))
        main.append(guarded("fstore_at(fs, %s)" % r.choice(idx + ["len(fs)", "len(fs) + 3", "-20"])))
        main.append("Console.WriteLine(fs);")
        main.append(guarded("srec(%s, %s)" % (r.choice(["0", "1", "3"]), r.choice(fvals))))
        main.append(guarded("irec(%s, %s)" % (r.choice(["0", "2", "5"]), r.choice(ivals))))
        main.append(guarded("lit_raise(xs, %s)" % r.choice(["0", "-1", "7", "-20"])))
        main.append(guarded("cat_raise(%s, %s)" % (text, r.choice(["0", "1", "3"]))))
        main.append(guarded("hash_raise(%s, %s)" % (text, r.choice(["16", "1000", "0"]))))
        main.append(guarded("ret_f(%s) / 2" % r.choice(ivals)))
        main.append(guarded("ret_c('%s')" % r.choice("Az0")))
        main.append(guarded("ret_b(%s, %s)" % (r.choice(["0", "1"]), r.choice(["0", "3"]))))
        main.append(guarded("loc_f(%s)" % r.choice(ivals)))
        for _ in range(2):
            main.append(guarded("to_char(%s)" % r.choice(["955", "-1", "321", "65", "0", "255", "256"])))
        main.append(guarded("try_int(%s)" % r.choice(['"abc"', '"12"', '""', '"-7"'])))
        main.append(guarded("parse_bool(%s)" % r.choice(['"x"', '"true"', '"false"'])))
        main.append(guarded("parse_char(%s)" % r.choice(['""', '"q"', '"ab"'])))
        main.append("let blk = Buffer.Create(16, 1);")
        main.append(guarded("mem_blk(blk, %s, %s)" % (r.choice(fvals), r.choice(["0", "8", "9", "-1"]))))
        main.append("let raw = Memory.Alloc(16);")
        main.append(guarded("mem_raw(raw, %s, %s)" % (r.choice(fvals), r.choice(["0", "4", "12", "13"]))))
        main.append("Memory.Free(raw);")
        main.append(guarded("lib_caller(%s)" % r.choice(["0", "3", "6"])))
        decls = []
        self.foreach_parts(decls, main, guarded)
        self.short_circuit_parts(decls, main, guarded)
        self.scope_parts(decls, main, guarded)
        at = out.index("fn Main() {")
        out[at:at] = decls
        main.append("let c = new Cell();")
        main.append("let c2 = new Cell2();")
        for _ in range(3):
            who = r.choice(["c", "c2"])
            call = r.choice(["%s.Bump(%s)" % (who, r.choice(ivals)), "%s.Scale(%s)" % (who, r.choice(fvals)),
                             "%s.Div(%s)" % (who, r.choice(["0", "2", "-1"])), "%s.Twice(%s)" % (who, r.choice(ivals)),
                             "cell_sum(%s, %s)" % (who, r.choice(ivals)), "cell_new(%s)" % r.choice(ivals),
                             "cell_loop(%s, %s, %s)" % (who, r.choice(["c", "c2"]), r.choice(["0", "1", "7", "40"]))])
            main.append(guarded(call))
            main.append("Console.WriteLine(c.v, \" \", c.f, \" \", c2.v, \" \", c2.f);")
            if r.random() < 0.3:
                # A field holding another type than declared (compiled reads of it raise 22).
                main.append(r.choice(["%s.v = 2.5;", "%s.f = 3;", "%s.f = nil;", "%s.v = 'c';"]) % who)
        # The class changes come first in Main (drawn last, so that the other parts of a seed's
        # program stay as they were): what they print is compared before a difference the
        # other parts may show on purpose.
        kdecls, kmain = [], []
        self.class_change_parts(kdecls, kmain)
        at = out.index("fn Main() {")
        out[at:at] = kdecls
        main[0:0] = kmain
        # Most programs end while fibers wait above compiled code (drawn last as well).
        self.ending = None
        end = ["return 0;"]
        # Results that complete beside held fibers, and ends by throws no handler takes away from
        # the script code's own frames (drawn after the others, before the held part).
        tdecls = []
        if r.random() < 0.3:
            self.lookup_parts(tdecls, main)
        if r.random() < 0.25:
            end = self.throw_end_parts(tdecls, main)
        at = out.index("fn Main() {")
        out[at:at] = tdecls
        if self.ending is None and r.random() < 0.75:
            hdecls = []
            end = self.held_parts(hdecls, main)
            if not end[-1].startswith("return"):
                end.append("return 0;")
            at = out.index("fn Main() {")
            out[at:at] = hdecls
        main += end
        out.append("  " + "\n  ".join(main))
        out.append("}")
        return "\n".join(out) + "\n"


UNCAUGHT_CODE = re.compile(rb"^Unhandled exception[^\n]*?(?:Code: |\(code )(\d+)[^\n]*", re.M)
STACK_TRACE = re.compile(rb"^Stack trace \(depth: \d+\):\n(?:  at .*\n?)*", re.M)
LEAKED = re.compile(rb"Leaked objects:\s+(\d+)")


def uncaught_as_code(out):
    """The output with the report of an error no handler takes cut down to its code: its
    stack trace leaves out compiled functions' frames, and a message that compiled code makes
    names the line of the interpreted code that called it (README lists both)."""
    out = STACK_TRACE.sub(b"", out)
    return UNCAUGHT_CODE.sub(lambda m: b"Unhandled exception (code " + m.group(1) + b")", out)


def run(vm, path, extra, timeout=10, uncaught=False):
    """(status, stdout) of a run; with `uncaught`, an uncaught error's report cut to its code
    (see uncaught_as_code). A run under --mem that reports leaked objects gives the status
    "leaked N" (the VM also ends with status 3 then)."""
    try:
        p = subprocess.run([vm] + extra + [path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout", b""
    out = p.stdout
    # The memory report's sizes differ from run to run; leaks show in the status.
    cut = out.find(b"\n=== Memory Report ===\n")
    leaked = LEAKED.search(out, cut) if cut >= 0 else None
    if cut >= 0:
        out = out[:cut + 1]
    if uncaught:
        out = uncaught_as_code(out)
    if leaked and int(leaked.group(1)):
        return "leaked %s (status %d)" % (leaked.group(1).decode(), p.returncode), out
    return p.returncode, out


def first_difference_at(a, b):
    """The index of the first line where the --jit run's output differs from the interpreted
    run's (None when the statuses differ or no line does)."""
    if a[0] != b[0]:
        return None
    x, y = a[1].split(b"\n"), b[1].split(b"\n")
    for i in range(min(len(x), len(y))):
        if x[i] != y[i]:
            return i
    return None


def first_jit_difference(a, b):
    """The --jit run's first line that differs from the interpreted run's (None when the statuses
    differ or no line does)."""
    i = first_difference_at(a, b)
    return None if i is None else b[1].split(b"\n")[i]


def in_class_changes(a, i):
    """Whether output line i of the interpreted run a is one the class changes printed."""
    lines = a[1].split(b"\n")
    end = CLASS_CHANGE_END.encode()
    return end not in lines or i < lines.index(end)


def known_difference(vm, text, a, b, d, timeout):
    """A difference README.md lists: a value of another type than declared (in a field, or the
    result of a call computed by the interpreter) raises 22 in compiled code, where the
    interpreter computes with the value; a gap in an int array raises 3 when compiled code reads
    it (the difference is gone when no store leaves a gap). In the output of the class changes a
    22 is such a value only where it came from a member removed by nil (the difference is gone
    when the removals put functions in the members' place). A resume of a generator that waits
    under a later fiber's wait above compiled code raises 3 under --jit (the difference is gone
    when that line is read as the interpreter's)."""
    line = first_jit_difference(a, b)
    if line == HELD_RESUME_REFUSED:
        read = (b[0], b[1].replace(HELD_RESUME_REFUSED, HELD_RESUMED))
        return a == read or known_difference(vm, text, a, read, d, timeout)
    if line == b"error 22":
        if not in_class_changes(a, first_difference_at(a, b)):
            return True
        variant = NIL_REMOVAL.sub(r"\1.\2 = fn (_self, x) => x - 1;", text).replace("Kb.sm = nil;", "Kb.sm = fn (x) => x - 1;")
        if variant == text:
            return False
        path = os.path.join(d, "nonil.tvs")
        with open(path, "w") as f:
            f.write(variant)
        a, b = run(vm, path, ["--mem", "--unsafe"], timeout, True), run(vm, path, ["--jit", "--mem", "--unsafe"], timeout, True)
        return a == b or known_difference(vm, variant, a, b, d, timeout)
    if line != b"error 3" or STORE_AT not in text:
        return False
    path = os.path.join(d, "nogap.tvs")
    variant = text.replace(STORE_AT, STORE_AT_NO_GAP)
    with open(path, "w") as f:
        f.write(variant)
    a, b = run(vm, path, ["--mem", "--unsafe"], timeout, True), run(vm, path, ["--jit", "--mem", "--unsafe"], timeout, True)
    return a == b or known_difference(vm, variant, a, b, d, timeout)


def compiled_count(vm, path, timeout):
    """How many functions got machine code in a --jit run of the program: in all, of the class
    changes' functions and methods, and of the held part's."""
    try:
        p = subprocess.run([vm, "--jit", "--verbose", "--unsafe", path], capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return 0, 0, 0
    names = [n.decode() for n in re.findall(rb"\[JIT\] compiled '(\w+)'", p.stderr)]
    return (len(names), sum(1 for n in names if n in CLASS_CHANGE_FUNCTIONS),
            sum(1 for n in names if n in HELD_FUNCTIONS))


def jit_runs(vm, path, text, d, timeout, through_tvx):
    """The interpreted and the --jit run of a program of JitGen (both under --mem), the --jit
    one from the .tvx file --jit --compile writes when `through_tvx`; a difference README lists
    counts as none. Returns (a, b, known, the --jit run as it was)."""
    a = run(vm, path, ["--mem", "--unsafe"], timeout, True)
    b = run(vm, path, ["--jit", "--mem", "--unsafe"], timeout, True)
    if through_tvx and a == b and a[0] != "timeout":
        # The IR a .tvx file carries, read back and compiled.
        tvx = os.path.join(d, "p.tvx")
        made = subprocess.run([vm, "--jit", "--compile", path, tvx], capture_output=True, timeout=timeout)
        if made.returncode == 0:
            b = run(vm, tvx, ["--jit", "--mem", "--unsafe", "--exec"], timeout, True)
    known = a != b and known_difference(vm, text, a, b, d, timeout)
    return a, (a if known else b), known, b


def leaked(x):
    return isinstance(x[0], str) and x[0].startswith("leaked")


def own_tail_differs(a, b):
    """Whether the output from the first line of JitGen.lookup_parts or throw_end_parts on
    ("lookup ..." or "thrown ...") differs between the interpreted run a and the --jit run b,
    or their statuses do: those parts use names of their own, so a difference README lists
    earlier in the output (which makes the run count as alike) says nothing about them. (The
    held part may follow them: its refused resume is read as the interpreter's, as
    known_difference reads it.)"""
    def tail(x):
        lines = x[1].replace(HELD_RESUME_REFUSED, HELD_RESUMED).split(b"\n")
        for i, line in enumerate(lines):
            if line.startswith(b"lookup ") or line.startswith(b"thrown "):
                return lines[i:]
        return None
    ta = tail(a)
    return ta is not None and (a[0] != b[0] or ta != tail(b))


def throw_rule_broken(gen, text, a):
    """For an end of JitGen.throw_end_parts with no try around the throw, what the interpreted
    run a shows against the rule (both modes could agree on a swallowed throw): the throw is
    reported as unhandled, nothing after it runs, and the status is not 0. None when it holds."""
    if getenv_ending(gen) not in THROW_ENDINGS or "thrown contained" in text or a[0] == "timeout":
        return None
    if b"never after the throw" in a[1]:
        return "rule: the program went on after the throw"
    if b"Unhandled exception (code" not in a[1]:
        return "rule: no report of the throw"
    if a[0] == 0:
        return "rule: status 0 after the throw"
    return None


def getenv_ending(gen):
    return getattr(gen, "ending", None)


# A destructor's line (the first after a stop follows the prompt on its line).
QUIT_GONE = re.compile(rb"^(?:\(tdb\) )?qgone (\d+)$", re.M)


def quit_check(vm, rnd, d, timeout):
    """A program of JitGen.quit_program run under --debug --mem with `q` typed at its stop:
    None when it ends as `q` ends a program, else (what differs, the program, the run's
    output). The rule: status 5; nothing leaked; the program stopped (a breakpoint or the
    post-mortem stop); every instance's destructor printed its id at most once, and every one
    did but the thrower's (whose own throw may cut its chain short) and those whose destructors
    stood on the stack at the stop (`bt` counts them: a destructor may run inside another, as
    a release of a queued cell's contents; the fiber is cut short with all of them)."""
    text, typed, count = JitGen(rnd).quit_program()
    path = os.path.join(d, "q.tvs")
    with open(path, "w") as f:
        f.write(text)
    try:
        p = subprocess.run([vm, "--debug", "--mem", path], input=typed.encode(), capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return "timeout", text, b""
    out = p.stdout
    cut = out.find(b"\n=== Memory Report ===\n")
    leaks = LEAKED.search(out, cut) if cut >= 0 else None
    gone = [int(x) for x in QUIT_GONE.findall(out)]
    loud = count - 4 if "new QLoud()" in text else None
    required = set(range(count)) - {loud}
    missing = required - set(gone)
    stopped = b"[Breakpoint 1]" in out or b"[Unhandled exception" in out
    # The frames `bt` lists at the stop, innermost first ("-> #0  Destructor (...)").
    on_stack = len(re.findall(rb"^(?:\(tdb\) )?(?:->|  ) #\d+ +Destructor ", out, re.M))
    if p.returncode != 5:
        return "status %d" % p.returncode, text, out
    if leaks is None or int(leaks.group(1)):
        return "leaked objects", text, out
    if not stopped:
        return "no stop", text, out
    if len(gone) != len(set(gone)):
        return "a destructor ran twice", text, out
    if len(missing) > on_stack:
        return "destructors not run: %s" % sorted(missing), text, out
    return None


def replay(vm, folder, timeout):
    """Each program of `folder` (finds of --jit kept as regressions) run interpreted and with
    --jit, from source and from its .tvx file: same status and output, no leak."""
    failures = 0
    names = sorted(n for n in os.listdir(folder) if n.endswith(".tvs"))
    with tempfile.TemporaryDirectory() as d:
        for name in names:
            path = os.path.join(folder, name)
            text = open(path).read()
            for through_tvx in (False, True):
                a, b, _known, _raw = jit_runs(vm, path, text, d, timeout, through_tvx)
                if a != b or leaked(a) or leaked(b) or a[0] == "timeout":
                    failures += 1
                    print("%s%s: interpreted status %s, --jit status %s" % (
                        name, " (from its .tvx file)" if through_tvx else "", a[0], b[0]), flush=True)
                    for k, (x, y) in enumerate(zip(a[1].split(b"\n"), b[1].split(b"\n"))):
                        if x != y:
                            print("  line %d: interpreted %r, --jit %r" % (k + 1, x[:160], y[:160]))
                            break
    print("replayed: %d programs, failures: %d" % (len(names), failures))
    return 1 if failures or not names else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vm")
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--start", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--keep", default=".")
    ap.add_argument("--jit", action="store_true")
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--replay", metavar="DIR", help="replay the --jit finds kept in DIR instead of generating")
    args = ap.parse_args()
    if args.replay:
        return replay(args.vm, args.replay, args.timeout)
    deadline = time.time() + args.seconds if args.seconds else None
    found = 0
    seed = args.start
    count = 0
    compiled = compiled_changes = compiled_held = sampled = 0
    known = timeouts = refused = 0
    again = resumed = resume_refused = 0
    quits = 0
    endings = {}
    with tempfile.TemporaryDirectory() as d:
        while True:
            if deadline is None and count >= args.seeds:
                break
            if deadline is not None and time.time() > deadline:
                break
            gen = (JitGen if args.jit else Gen)(random.Random(seed))
            text = gen.program()
            path = os.path.join(d, "p.tvs")
            with open(path, "w") as f:
                f.write(text)
            what = ""
            if args.jit:
                ending = gen.ending or "none"
                endings[ending] = endings.get(ending, 0) + 1
                a, b, was_known, raw = jit_runs(args.vm, path, text, d, args.timeout, count % 4 == 0)
                if was_known and own_tail_differs(a, raw):
                    b, was_known = raw, False
                broken = throw_rule_broken(gen, text, a)
                if broken:
                    b = (broken, b[1])
                known += was_known
                again += bool(getattr(gen, "again", False) and gen.ending)
                resumed += HELD_RESUMED in a[1]
                resume_refused += HELD_RESUME_REFUSED in raw[1]
                if count % 25 == 0:
                    total, changes, held = compiled_count(args.vm, path, args.timeout)
                    compiled += total
                    compiled_changes += changes
                    compiled_held += held
                    sampled += 1
                if leaked(a) or leaked(b):
                    what = " (leaked objects under --mem)"
                what += " (ending: %s)" % ending
                if count % 5 == 0:
                    quits += 1
                    q = quit_check(args.vm, random.Random(seed), d, args.timeout)
                    if q is not None:
                        found += 1
                        qout = os.path.join(args.keep, "quit_%d.tvs" % seed)
                        with open(qout, "w") as f:
                            f.write(q[1])
                        print("seed %d: q under --debug: %s -> %s\n%s" % (seed, q[0], qout, q[2][-1500:].decode("utf-8", "replace")),
                              flush=True)
            else:
                # Tail calls replace frames at the default level only, so a deep recursion can
                # reach the frame limit with --no-opt alone: both runs get room for it.
                a = run(args.vm, path, ["--frames=1024"], args.timeout)
                b = run(args.vm, path, ["--no-opt", "--frames=1024"], args.timeout)
            if "timeout" in (a[0], b[0]):
                timeouts += 1
            if a[0] == 2:
                refused += 1  # the program did not compile: a fault of the generator
            if (a != b or leaked(a) or leaked(b)) and a[0] != "timeout" and b[0] != "timeout":
                found += 1
                out = os.path.join(args.keep, "%s_diff_%d.tvs" % ("jit" if args.jit else "opt", seed))
                with open(out, "w") as f:
                    f.write(text)
                print("seed %d differs: %s status %s, %s status %s%s -> %s" % (
                    seed, "interpreted" if args.jit else "default", a[0], "--jit" if args.jit else "--no-opt", b[0],
                    what, out), flush=True)
            seed += 1
            count += 1
    print("programs: %d (seeds %d to %d), differences: %d, timeouts: %d, not compiled (status 2): %d" % (
        count, args.start, seed - 1, found, timeouts, refused))
    if args.jit:
        print("differences README.md lists (values of another type, gaps in int arrays, refused resumes): %d" % known)
        print("programs ending while fibers wait above compiled code: %d (%s)" % (
            sum(v for k, v in endings.items() if k not in THROW_ENDINGS + ("none",)),
            ", ".join("%s %d" % (k, v) for k, v in sorted(endings.items()) if k not in THROW_ENDINGS + ("none",))))
        print("programs ending by a throw no handler takes in a callback, a destructor or under compiled code: %d (%s)" % (
            sum(v for k, v in endings.items() if k in THROW_ENDINGS),
            ", ".join("%s %d" % (k, v) for k, v in sorted(endings.items()) if k in THROW_ENDINGS)))
        print("of them ended again by a destructor of the exit's pass: %d; resuming a yielded fiber again: %d "
              "(refused with 3 under --jit: %d)" % (again, resumed, resume_refused))
        print("programs quit with q under --debug (checked against the rule): %d" % quits)
    if sampled:
        print("functions compiled per sampled program: %.1f (of them the class changes' functions and methods: %.1f, "
              "the held part's: %.1f)" % (compiled / sampled, compiled_changes / sampled, compiled_held / sampled))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
