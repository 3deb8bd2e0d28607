// The debug adapter of `tarvikvm --dap=PORT` driven by the DAP test client of
// @vscode/debugadapter-testsupport: configuration, the stop at entry, a breakpoint, the
// inspection requests, the three steps, disassembly and the exit events; then, on scopes.tvs
// beside APP.tvs, the locals and evaluations of names that two loops and a loop variable
// over a local use twice.
//
// Usage: node dap_client_test.js TARVIKVM APP.tvs
// Every wait is bounded and the program under test is killed on every way out.
'use strict';

const assert = require('assert');
const cp = require('child_process');
const net = require('net');
const path = require('path');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const [tarvikvm, appArg] = process.argv.slice(2);
const app = path.resolve(appArg);
const scopesProgram = path.join(path.dirname(app), 'scopes.tvs');
const WAIT_MS = 20000;
let child = null;

function killChild() {
    if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}
process.on('exit', killChild);
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => { killChild(); process.exit(1); });
// The whole test, should a wait slip through unbounded.
setTimeout(() => {
    console.error('the test ran out of time');
    killChild();
    process.exit(1);
}, 100000).unref();

function bounded(promise, what, ms = WAIT_MS) {
    let timer;
    return Promise.race([
        promise,
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms); }),
    ]).finally(() => clearTimeout(timer));
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const port = server.address().port;
            server.close(() => resolve(port));
        });
    });
}

// Starts the program on a free port; resolves once it listens. Retries when another process
// took the port in between.
async function startProgram(program) {
    for (let attempt = 0; attempt < 5; attempt++) {
        const port = await freePort();
        child = cp.spawn(tarvikvm, [`--dap=${port}`, program], { stdio: ['ignore', 'pipe', 'pipe'] });
        child.stdoutText = '';
        child.stderrText = '';
        child.stdout.on('data', d => { child.stdoutText += d; });
        const exited = new Promise(resolve => child.on('exit', (code, signal) => resolve({ code, signal })));
        child.exited = exited;
        const outcome = await bounded(new Promise(resolve => {
            child.stderr.on('data', d => {
                child.stderrText += d;
                if (child.stderrText.includes(`DAP: listening on 127.0.0.1:${port}\n`)) resolve('listening');
                if (child.stderrText.includes('DAP: cannot listen on port')) resolve('busy');
            });
            exited.then(() => resolve('exited'));
        }), 'the listening line');
        if (outcome === 'listening') return port;
        killChild();
        await bounded(exited, 'the exit of a program that could not listen');
        if (outcome === 'exited' && !child.stderrText.includes('DAP: cannot listen on port'))
            throw new Error(`tarvikvm ended before listening: ${child.stderrText}`);
    }
    throw new Error('no free port after five attempts');
}

async function expectFailure(promise, message, what) {
    await assert.rejects(bounded(promise, what), err => {
        assert.strictEqual(err.message, message, what);
        return true;
    });
}

async function appSession() {
    const port = await startProgram(app);
    const dc = new DebugClient('node', 'unused', 'tarvik');
    await bounded(dc.start(port), 'the connection');

    const initialized = dc.waitForEvent('initialized');
    const init = await bounded(dc.initializeRequest(), 'initialize');
    assert.deepStrictEqual(init.body, {
        supportsConfigurationDoneRequest: true,
        supportsEvaluateForHovers: true,
        supportsTerminateRequest: true,
        supportsDisassembleRequest: true,
        supportsConditionalBreakpoints: false,
        supportsSetVariable: false,
        supportsRestartRequest: false,
    });
    await bounded(initialized, 'the initialized event');
    await bounded(dc.launchRequest({ program: app }), 'launch');

    const bps = await bounded(dc.setBreakpointsRequest({ source: { path: app }, breakpoints: [{ line: 10 }, { line: 0 }] }),
                              'setBreakpoints');
    assert.strictEqual(bps.body.breakpoints.length, 2);
    assert.strictEqual(bps.body.breakpoints[0].verified, true);
    assert.strictEqual(bps.body.breakpoints[0].line, 10);
    assert.strictEqual(bps.body.breakpoints[1].verified, false);

    let stopped = dc.waitForEvent('stopped');
    await bounded(dc.configurationDoneRequest(), 'configurationDone');
    let event = await bounded(stopped, 'the stop at entry');
    assert.strictEqual(event.body.reason, 'entry');
    assert.strictEqual(event.body.description, 'Entry');
    assert.strictEqual(event.body.allThreadsStopped, true);
    const threadId = event.body.threadId;

    const stopAt = async (reason, line, what) => {
        const e = await bounded(stopped, what);
        assert.strictEqual(e.body.reason, reason, what);
        const trace = await bounded(dc.stackTraceRequest({ threadId }), 'stackTrace');
        assert.strictEqual(trace.body.stackFrames[0].line, line, `${what}: line`);
        assert.strictEqual(trace.body.stackFrames[0].source.path, app, `${what}: path`);
        return trace;
    };
    const resume = (request, args) => {
        stopped = dc.waitForEvent('stopped');
        return bounded(request.call(dc, args || { threadId }), 'a resuming request');
    };

    let trace = await bounded(dc.stackTraceRequest({ threadId }), 'stackTrace at entry');
    assert.strictEqual(trace.body.stackFrames[0].name, 'Main');
    assert.strictEqual(trace.body.stackFrames[0].line, 7);

    await resume(dc.continueRequest);
    trace = await stopAt('breakpoint', 10, 'the stop at the breakpoint');
    assert.strictEqual(trace.body.stackFrames[0].column, 1);
    assert.strictEqual(trace.body.totalFrames, trace.body.stackFrames.length);
    assert.match(trace.body.stackFrames[0].instructionPointerReference, /^0x00[0-9A-F]{6}$/);

    const threads = await bounded(dc.threadsRequest(), 'threads');
    assert.ok(threads.body.threads.length >= 1);
    assert.strictEqual(threads.body.threads[0].id, threadId);
    assert.match(threads.body.threads[0].name, /^fiber \d+ \(running\)$/);

    const scopes = await bounded(dc.scopesRequest({ frameId: 0 }), 'scopes');
    assert.strictEqual(scopes.body.scopes.length, 1);
    assert.strictEqual(scopes.body.scopes[0].name, 'Locals');
    assert.strictEqual(scopes.body.scopes[0].variablesReference, 0x40000000);

    const locals = await bounded(dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference }),
                                 'variables of the frame');
    const byName = name => locals.body.variables.find(v => v.name === name);
    const items = byName('items');
    assert.ok(items, `items among ${JSON.stringify(locals.body.variables)}`);
    assert.strictEqual(items.indexedVariables, 3);
    assert.ok(items.variablesReference > 0);
    assert.ok(byName('config').variablesReference > 0);
    const itemChildren = await bounded(dc.variablesRequest({ variablesReference: items.variablesReference }),
                                       'the items of the array');
    assert.deepStrictEqual(itemChildren.body.variables.map(v => v.name), ['[0]', '[1]', '[2]']);
    assert.strictEqual(itemChildren.body.variables[1].value, '20');
    const nested = itemChildren.body.variables[2];
    assert.strictEqual(nested.indexedVariables, 2);
    const nestedChildren = await bounded(dc.variablesRequest({ variablesReference: nested.variablesReference }),
                                         'the nested array');
    assert.deepStrictEqual(nestedChildren.body.variables.map(v => [v.name, v.value]), [['[0]', '30'], ['[1]', '40']]);
    const configChildren = await bounded(dc.variablesRequest({ variablesReference: byName('config').variablesReference }),
                                         'the object');
    assert.deepStrictEqual(configChildren.body.variables.map(v => v.name), ['inner']);

    const label = await bounded(dc.evaluateRequest({ expression: 'config.inner.label', frameId: 0 }), 'evaluate a path');
    assert.match(label.body.result, /deep/);
    assert.strictEqual(label.body.type, 'string');
    assert.strictEqual(label.body.variablesReference, 0);
    const inner = await bounded(dc.evaluateRequest({ expression: 'items[2]', frameId: 0 }), 'evaluate an array');
    assert.ok(inner.body.variablesReference > 0);
    await expectFailure(dc.evaluateRequest({ expression: 'items[7]', frameId: 0 }), 'index out of range',
                        'evaluate past the end');
    await expectFailure(dc.evaluateRequest({ expression: 'items', frameId: 99 }), 'cannot evaluate',
                        'evaluate in no frame');

    await resume(dc.nextRequest);
    await stopAt('step', 11, 'next');
    await resume(dc.stepInRequest);
    trace = await stopAt('step', 2, 'stepIn');
    assert.strictEqual(trace.body.stackFrames[0].name, 'square');
    assert.strictEqual(trace.body.stackFrames[1].name, 'Main');
    await resume(dc.stepOutRequest);
    trace = await stopAt('step', 12, 'stepOut');
    assert.strictEqual(trace.body.stackFrames[0].name, 'Main');

    const dis = await bounded(dc.disassembleRequest({
        memoryReference: trace.body.stackFrames[0].instructionPointerReference, instructionOffset: -2, instructionCount: 5,
    }), 'disassemble');
    assert.strictEqual(dis.body.instructions.length, 5);
    for (const ins of dis.body.instructions) {
        assert.match(ins.address, /^0x00[0-9A-F]{6}$/);
        assert.ok(ins.instruction.length > 0 && !ins.instruction.startsWith('['), ins.instruction);
        assert.strictEqual(ins.location.path, app);
        assert.strictEqual(ins.line, 12);
    }
    assert.strictEqual(dis.body.instructions[2].address, trace.body.stackFrames[0].instructionPointerReference);
    await expectFailure(dc.disassembleRequest({ memoryReference: '0x05000000' }), 'no bytecode for that frame',
                        'disassemble a frame that is not there');

    const exited = dc.waitForEvent('exited');
    const terminated = dc.waitForEvent('terminated');
    await bounded(dc.continueRequest({ threadId }), 'the last continue');
    const exit = await bounded(exited, 'the exited event');
    assert.strictEqual(exit.body.exitCode, 3);
    await bounded(terminated, 'the terminated event');
    const status = await bounded(child.exited, 'the end of the program');
    assert.strictEqual(status.code, 3);
    assert.strictEqual(child.stdoutText, 'total 10 deep 3\n');
    dc.stopAdapter();
}

// Stops in each of two loops that name their variable `v`, in a loop whose `k` is over the
// outer `k`, and after them: the frame's locals are those in scope there (one `v`, no
// temporary of the compiler), and evaluate finds the same.
async function scopesSession() {
    const port = await startProgram(scopesProgram);
    const dc = new DebugClient('node', 'unused', 'tarvik');
    await bounded(dc.start(port), 'the connection');
    await bounded(dc.initializeRequest(), 'initialize');
    const lines = [10, 13, 16, 18];
    const bps = await bounded(dc.setBreakpointsRequest({ source: { path: scopesProgram },
                                                         breakpoints: lines.map(line => ({ line })) }),
                              'setBreakpoints');
    assert.ok(bps.body.breakpoints.every(b => b.verified), JSON.stringify(bps.body));
    let stopped = dc.waitForEvent('stopped');
    await bounded(dc.configurationDoneRequest(), 'configurationDone');
    const entry = await bounded(stopped, 'the stop at entry');
    const threadId = entry.body.threadId;

    const outer = [['numbers', 'array(2)'], ['words', 'array(1)'], ['k', '100']];
    const stops = [
        { line: 10, locals: [...outer, ['total', '0'], ['v', '10']], evaluate: { v: '10' } },
        { line: 10, locals: [...outer, ['total', '10'], ['v', '20']], evaluate: { v: '20' } },
        { line: 13, locals: [...outer, ['total', '30'], ['v', '"one"']], evaluate: { v: '"one"' } },
        { line: 16, locals: [['numbers', 'array(2)'], ['words', 'array(1)'], ['total', '33'], ['k', '1']],
          evaluate: { k: '1', v: null } },
        { line: 18, locals: [...outer, ['total', '34']], evaluate: { k: '100', v: null } },
    ];
    for (const stop of stops) {
        stopped = dc.waitForEvent('stopped');
        await bounded(dc.continueRequest({ threadId }), 'continue');
        const event = await bounded(stopped, `the stop on line ${stop.line}`);
        assert.strictEqual(event.body.reason, 'breakpoint');
        const trace = await bounded(dc.stackTraceRequest({ threadId }), 'stackTrace');
        assert.strictEqual(trace.body.stackFrames[0].line, stop.line);
        const scopes = await bounded(dc.scopesRequest({ frameId: 0 }), 'scopes');
        const locals = await bounded(dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference }),
                                     'variables of the frame');
        assert.deepStrictEqual(locals.body.variables.map(v => [v.name, v.value]), stop.locals, `line ${stop.line}`);
        for (const [expression, result] of Object.entries(stop.evaluate)) {
            const what = `evaluate ${expression} on line ${stop.line}`;
            if (result === null) {
                await expectFailure(dc.evaluateRequest({ expression, frameId: 0 }), 'no such variable in this frame', what);
            } else {
                const r = await bounded(dc.evaluateRequest({ expression, frameId: 0 }), what);
                assert.strictEqual(r.body.result, result, what);
            }
        }
    }
    const exited = dc.waitForEvent('exited');
    await bounded(dc.continueRequest({ threadId }), 'the last continue');
    assert.strictEqual((await bounded(exited, 'the exited event')).body.exitCode, 0);
    const status = await bounded(child.exited, 'the end of the program');
    assert.strictEqual(status.code, 0);
    assert.strictEqual(child.stdoutText, '34\n');
    dc.stopAdapter();
}

async function main() {
    await appSession();
    await scopesSession();
}

main().then(() => {
    console.log('dap client test passed');
    process.exit(0);
}, err => {
    console.error(err && err.stack ? err.stack : err);
    if (child) console.error(`program stderr:\n${child.stderrText}`);
    killChild();
    process.exit(1);
});
