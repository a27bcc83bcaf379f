// Runs url_dump and Node's URL class over the same cases and reports every
// case where they disagree.
//   node compare.mjs path/to/url_dump path/to/cases.txt
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dumpCase, readCases } from './node_dump.mjs';

const [dumpTool, casesFile] = process.argv.slice(2);
if (!dumpTool || !casesFile) {
  console.error('usage: node compare.mjs URL_DUMP CASES_FILE');
  process.exit(2);
}

const expected = readCases(readFileSync(casesFile, 'utf8')).map(dumpCase);
const actual = execFileSync(dumpTool, [casesFile], { encoding: 'utf8', maxBuffer: 64 << 20 })
  .split('\n')
  .filter((l) => l !== '');

if (actual.length !== expected.length) {
  console.error(`url_dump printed ${actual.length} cases, Node ${expected.length}`);
  process.exit(1);
}

let failed = 0;
for (let i = 0; i < expected.length; i++) {
  if (actual[i] === expected[i]) continue;
  ++failed;
  const ours = JSON.parse(actual[i]);
  const node = JSON.parse(expected[i]);
  console.log(`case ${JSON.stringify(node.input)}` + (node.base === null ? '' : ` against ${JSON.stringify(node.base)}`));
  for (const key of new Set([...Object.keys(node), ...Object.keys(ours)])) {
    if (JSON.stringify(ours[key]) !== JSON.stringify(node[key]))
      console.log(`  ${key}: ours ${JSON.stringify(ours[key])}, node ${JSON.stringify(node[key])}`);
  }
}
console.log(`${expected.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
