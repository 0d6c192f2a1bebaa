// Writes the WebAssembly module that an emscripten "sync" build carries
// base64-inlined in its JavaScript: node inline_wasm.js <in.js> <out.wasm>
const fs = require("fs");
const [input, output] = process.argv.slice(2);
const text = fs.readFileSync(input, "utf8");
const found = text.match(/"data:application\/octet-stream;base64,([A-Za-z0-9+/=]+)"/);
if (!found) {
  console.error(`no inlined module in ${input}`);
  process.exit(1);
}
fs.writeFileSync(output, Buffer.from(found[1], "base64"));
