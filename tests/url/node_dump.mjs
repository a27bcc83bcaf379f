// Prints what Node's URL class makes of each case in a cases file (see
// cases.txt for the format), one JSON object a line, in the shape url_dump
// prints for url::parse.
//   node node_dump.mjs cases.txt
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

// The Control Pictures U+2400..U+2420 stand for the C0 controls and space,
// U+2421 for DEL.
const decode = (s) =>
  s.replace(/[\u2400-\u2421]/g, (ch) => {
    const cp = ch.codePointAt(0) - 0x2400;
    return cp === 0x21 ? '\x7f' : String.fromCharCode(cp);
  });

// [{input, base}] in file order; base is null for none.
export function readCases(text) {
  const cases = [];
  let defaultBase = null;
  for (const line of text.split('\n')) {
    if (line === '') continue;
    if (line.startsWith('##')) {
      if (line === '##base') defaultBase = null;
      else if (line.startsWith('##base ')) defaultBase = decode(line.slice(7));
      continue;
    }
    const tab = line.indexOf('\t');
    if (tab === -1) cases.push({ input: decode(line), base: defaultBase });
    else cases.push({ input: decode(line.slice(0, tab)), base: decode(line.slice(tab + 1)) });
  }
  return cases;
}

export function dumpCase({ input, base }) {
  let u;
  try {
    u = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return JSON.stringify({ input, base, failure: true });
  }
  const { href, origin, protocol, host, hostname, port, pathname, search, hash } = u;
  return JSON.stringify({ input, base, href, origin, protocol, host, hostname, port, pathname, search, hash });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const cases = readCases(readFileSync(process.argv[2], 'utf8'));
  process.stdout.write(cases.map(dumpCase).join('\n') + '\n');
}
