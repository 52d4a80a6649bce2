// Builds static/dist/bundle.js, bundle.css and bundle.js.LICENSE.txt from the npm packages pinned
// in package-lock.json. The C++ build embeds whatever lies in static/, so set-up runs this after
// `npm ci`; it does nothing when its inputs are unchanged since the last build.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync, mkdirSync, existsSync, readdirSync } from "node:fs";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const srcDir = join(here, "bundle");
const outDir = join(here, "static", "dist");
const stampPath = join(outDir, ".inputs-hash");
const outputs = ["bundle.js", "bundle.css", "bundle.js.LICENSE.txt"].map((f) => join(outDir, f));

function inputsHash() {
  const hash = createHash("sha256");
  const files = [
    join(here, "package-lock.json"),
    fileURLToPath(import.meta.url),
    ...readdirSync(srcDir).sort().map((f) => join(srcDir, f)),
  ];
  for (const f of files) {
    hash.update(relative(here, f));
    hash.update("\0");
    hash.update(readFileSync(f));
    hash.update("\0");
  }
  return hash.digest("hex");
}

const force = process.argv.includes("--force");
const hash = inputsHash();
const upToDate =
  outputs.every((f) => existsSync(f)) &&
  existsSync(stampPath) &&
  readFileSync(stampPath, "utf8").trim() === hash;
if (upToDate && !force) {
  process.exit(0);
}

const esbuild = await import("esbuild");
mkdirSync(outDir, { recursive: true });

const common = {
  bundle: true,
  minify: true,
  // Licence texts are collected whole into bundle.js.LICENSE.txt instead.
  legalComments: "none",
  logLevel: "warning",
  metafile: true,
  absWorkingDir: here,
};

const js = await esbuild.build({
  ...common,
  entryPoints: [join(srcDir, "index.js")],
  outfile: outputs[0],
  format: "iife",
  platform: "browser",
  target: ["es2020"],
});

const css = await esbuild.build({
  ...common,
  entryPoints: [join(srcDir, "index.css")],
  outfile: outputs[1],
  // The pages use no icon font: Bootstrap's glyph fonts are inlined in their smallest form so
  // that the styles never ask the server for a file it does not carry.
  loader: { ".woff2": "dataurl", ".woff": "empty", ".eot": "empty", ".ttf": "empty", ".svg": "empty" },
});

// One licence section per npm package that ended up in either bundle.
function packageOf(input) {
  const m = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
  return m ? m[1] : null;
}
const packages = new Set();
for (const result of [js, css]) {
  for (const input of Object.keys(result.metafile.inputs)) {
    const name = packageOf(input);
    if (name) packages.add(name);
  }
}

const sections = [];
for (const name of [...packages].sort()) {
  const dir = join(here, "node_modules", name);
  const meta = JSON.parse(readFileSync(join(dir, "package.json"), "utf8"));
  const licenceFile = readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  const text = licenceFile
    ? readFileSync(join(dir, licenceFile), "utf8").trim()
    : `Licence: ${meta.license ?? "see the package"}`;
  sections.push(`${name} ${meta.version} (${meta.license ?? "unknown licence"})\n\n${text}\n`);
}
const rule = "\n" + "-".repeat(78) + "\n\n";
writeFileSync(
  outputs[2],
  "Licence notices of the packages bundled into bundle.js and bundle.css\n" + rule + sections.join(rule),
);
writeFileSync(stampPath, hash + "\n");
console.log(`bundle: built ${outputs.map((f) => relative(here, f)).join(", ")} from ${packages.size} packages`);
