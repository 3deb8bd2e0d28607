#!/usr/bin/env python3
"""Differential fuzzer for the optimizer: generates valid programs and compares their output
and exit status at the default level and with --no-opt.

usage: opt_diff_fuzz.py TARVIKVM [--seeds N] [--start S] [--seconds T] [--keep DIR]
A finding is written to DIR (default: the current directory) as opt_diff_<seed>.tvs."""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

INT_LITS = ["0", "1", "2", "3", "7", "-1", "-7", "255", "1024", "9223372036854775807",
            "4294967296", "0x10", "0b101", "3037000500"]
FLOAT_LITS = ["0.0", "0.5", "1.0", "2.5", "-3.25", "1e10"]
BIN_OPS = ["+", "-", "*", "/", "%", "==", "!=", "<", ">", "<=", ">=", "&", "|", "^", "<<", ">>",
           "&&", "||", "^^"]


class Gen:
    def __init__(self, rnd):
        self.r = rnd
        self.tmp = 0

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
            i = "i%d" % self.tmp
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
        k = self.r.randint(0, 9)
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
            stmt = "%s = %s %s %s;" % (v, v, op, self.r.choice(rhs))
            if v == "m" and self.r.random() < 0.5:
                stmt += " if (%s) { m = \"s\"; }" % self.expr(names, 2, "bool")
            return self.catch(stmt + " Console.WriteLine(%s);" % v)
        if k == 1:
            self.tmp += 1
            i, kk = "i%d" % self.tmp, "k%d" % self.tmp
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
        lines.append("fn irec2(p) { return p > 3 ? p : irec(p + 1); }")
        lines.append("fn ireb(p) { return p + 1; }")
        # Parameters named like the caller's variables, and function literals in the expression.
        lines.append("fn iswap(a, b) { return a - b * 3; }")
        lines.append("fn iclo(p) { return [fn () => p, fn (q) => p + q * 2]; }")
        lines.append("fn ishadow(p) { return [fn (a) => p * 2 + a, p]; }")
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
        lines.append("  let c = %s; let m = %s; let g = new Grid();" % (self.r.choice(["'a'", "'z'", "' '"]),
                                                                      self.r.choice(["0", "1", '"m"'])))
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


def run(vm, path, extra):
    try:
        p = subprocess.run([vm] + extra + [path], capture_output=True, timeout=10)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired:
        return "timeout", b""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("vm")
    ap.add_argument("--seeds", type=int, default=50)
    ap.add_argument("--start", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=0)
    ap.add_argument("--keep", default=".")
    args = ap.parse_args()
    deadline = time.time() + args.seconds if args.seconds else None
    found = 0
    seed = args.start
    count = 0
    with tempfile.TemporaryDirectory() as d:
        while True:
            if deadline is None and count >= args.seeds:
                break
            if deadline is not None and time.time() > deadline:
                break
            text = Gen(random.Random(seed)).program()
            path = os.path.join(d, "p.tvs")
            with open(path, "w") as f:
                f.write(text)
            a = run(args.vm, path, [])
            b = run(args.vm, path, ["--no-opt"])
            if a != b and a[0] != "timeout" and b[0] != "timeout":
                found += 1
                out = os.path.join(args.keep, "opt_diff_%d.tvs" % seed)
                with open(out, "w") as f:
                    f.write(text)
                print("seed %d differs: default status %s, --no-opt status %s -> %s" % (seed, a[0], b[0], out))
            seed += 1
            count += 1
    print("programs: %d, differences: %d" % (count, found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
