// Decodes a TDS 7.4 token stream (hex on the command line) with tedious's token parser
// and prints one line per token, in the form the token-loop tests print theirs:
//   DONE|DONEPROC|DONEINPROC more=<0|1> attn=<0|1> count=<n|-> cmd=<n>
//   INFO|ERROR <number> <class> <line> <message>
//   ROW <v>,<v>,...   (null for a null value)
//   COLMETADATA <name>,<name>,...
const path = require('path');
const peers = path.join(__dirname, '..', '..', 'tools', 'tdsserver', 'peers', 'node_modules');
const StreamParser = require(path.join(peers, 'tedious', 'lib', 'token', 'stream-parser.js'));

const names = { DONE: 'DONE', DONEPROC: 'DONEPROC', DONEINPROC: 'DONEINPROC' };
function line(token) {
  if (names[token.name] !== undefined) {
    const count = token.rowCount === undefined ? '-' : String(token.rowCount);
    return `${token.name} more=${+token.more} attn=${+token.attention} count=${count} cmd=${token.curCmd}`;
  }
  if (token.name === 'INFO' || token.name === 'ERROR')
    return `${token.name} ${token.number} ${token.class} ${token.lineNumber} ${token.message}`;
  if (token.name === 'ROW' || token.name === 'NBCROW')
    return 'ROW ' + token.columns.map((c) => (c.value === null ? 'null' : String(c.value))).join(',');
  if (token.name === 'COLMETADATA') return 'COLMETADATA ' + token.columns.map((c) => c.colName).join(',');
  return token.name;
}

async function main() {
  const bytes = Buffer.from(process.argv[2], 'hex');
  const debug = { token() {} };
  const options = { tdsVersion: '7_4', useUTC: true, useColumnNames: false, camelCaseColumns: false,
                    lowerCaseGuids: false, columnNameReplacer: undefined };
  const out = [];
  for await (const token of StreamParser.parseTokens([bytes], debug, options)) out.push(line(token));
  process.stdout.write(out.join('\n') + '\n');
}
main().catch((e) => { process.stdout.write('FAILED ' + e.message + '\n'); });
