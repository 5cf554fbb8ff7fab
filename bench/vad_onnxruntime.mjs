// The peer for bench_vad: ONNX Runtime (onnxruntime-node, CPU, one thread)
// running a Silero VAD ONNX file over raw 16 kHz float32 audio exactly as the
// detector's own wrapper does: 64 samples of context + 512 new ones per call,
// the state carried from call to call, the last partial window zero-padded.
//
//   node bench/vad_onnxruntime.mjs MODEL.onnx AUDIO.f32 RUNS PROBS_OUT.f32
//
// Prints one JSON line: {"windows", "seconds": [per run]}; writes the last
// run's probabilities as float32 to PROBS_OUT.f32 so the caller can compare.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(root, 'tools', 'package.json'));
const ort = require('onnxruntime-node');

const [modelPath, audioPath, runsText, probsOut] = process.argv.slice(2);
const bytes = readFileSync(audioPath);
const audio = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
const runs = Number(runsText);

const session = await ort.InferenceSession.create(modelPath, {
  executionProviders: ['cpu'],
  intraOpNumThreads: 1,
  interOpNumThreads: 1,
  executionMode: 'sequential',
});

const WINDOW = 512, CONTEXT = 64;
const windows = Math.ceil(audio.length / WINDOW);
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]), []);

async function detect() {
  const probs = new Float32Array(windows);
  let state = new ort.Tensor('float32', new Float32Array(2 * 128), [2, 1, 128]);
  let context = new Float32Array(CONTEXT);
  for (let w = 0; w < windows; ++w) {
    const x = new Float32Array(CONTEXT + WINDOW);
    x.set(context, 0);
    x.set(audio.subarray(w * WINDOW, Math.min(audio.length, (w + 1) * WINDOW)), CONTEXT);
    const out = await session.run({ input: new ort.Tensor('float32', x, [1, CONTEXT + WINDOW]), state, sr });
    probs[w] = out.output.data[0];
    state = out.stateN;
    context = x.slice(WINDOW);
  }
  return probs;
}

await detect();  // warm-up
const seconds = [];
let probs;
for (let r = 0; r < runs; ++r) {
  const t0 = process.hrtime.bigint();
  probs = await detect();
  seconds.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
writeFileSync(probsOut, Buffer.from(probs.buffer));
console.log(JSON.stringify({ windows, seconds }));
