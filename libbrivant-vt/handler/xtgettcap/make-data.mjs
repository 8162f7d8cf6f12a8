// Writes capabilities.def, the data behind the XTGETTCAP answers: one line per capability in
// table order, BRIVANT_CAPABILITY("name", kind, R"(value)") followed by where the value came from. Values come from the system's terminfo
// database (infocmp -x), searching the entries below in order; the fixed values first replace
// them, and the own values fill names no entry carries. Kinds: bool (no value), num (decimal),
// str (terminfo notation, sent as the bytes it denotes) and src (parameterised strings, sent as
// their terminfo source text).
//
//   node make-data.mjs > capabilities.def
import { execFileSync } from "node:child_process";

const names = `it cr am hs km rc op oc il ht sc el ed AX Tc Su XT dl ri u6 Co u7 xr u8 u9 TN fd fe
Ss Se Ms E3 BD BE PS PE XM xm RV rv XR Cmg cup kbs kUP kIC rev kDN kf2 kf3 kf4 kDC bel vpa kf5 cbt
kf6 kf7 kf8 csr cub kf9 cud tsl cuf tbc kf1 cuu sgr rin dch knp dim kpp dl1 dsl ech kri rs1 el1
fsl hpa npc hts ich mir il1 ind ccc bce RGB rep kDC6 kf34 mc5i home ich1 indn msgr dch1 xenl ritm
kind rmam cols rmir rmkx rmso rmul rmxx kf63 kf62 kf61 kf60 cuu1 sgr0 sitm acsc smam kf59 smir
smkx smso smul smxx cuf1 cud1 cub1 kf58 kf57 bold kf56 kf55 kDC3 kDC4 kDC5 kxIN kDC7 kDN3 kf54
kDN4 kDN5 kDN6 kDN7 kEND kf53 kf52 kf51 kf50 kf49 kHOM kf48 kf47 kf46 kf45 kf44 Clmg kIC3 kIC4
kIC5 kIC6 kIC7 kLFT kf43 kf42 kf41 kf40 Smol kNXT kf39 kf38 kf37 kf36 kf35 kPRV kf33 kf32 kf31
kf30 Rmol kRIT kf29 kf28 kf27 kf26 kf25 Dsmg kUP3 kUP4 kUP5 kUP6 kUP7 Enmg kcbt kf24 kf23 kf22
kf21 kf20 kend kent Sync kf10 kf11 kf12 kf13 kf14 kf15 kf16 kf17 kf18 kf19 kHOM4 kEND5 kcuu1
kcuf1 kcud1 kcub1 kRIT7 kRIT6 invis kRIT4 kRIT3 kPRV7 kPRV6 kPRV5 kPRV4 kPRV3 kRIT5 kNXT7 kNXT6
kNXT5 kNXT4 kNXT3 kLFT7 kLFT6 kLFT5 kLFT4 kLFT3 kHOM7 kHOM6 kEND7 kdch1 flash kHOM5 Smulx kEND6
kHOM3 kEND4 kEND3 clear kxOUT blink civis cnorm smcup smacs setaf initc cvvis setab pairs lines
rmcup khome kich1 rmacs kmous colors Setulc fullkbd setrgbb setrgbf`.split(/\s+/);

const booleans = new Set(
    "am hs km AX Tc Su XT npc mir ccc bce mc5i msgr xenl fullkbd".split(" "));

// Values this terminal answers whatever the database says.
const fixed = {
  Co: ["num", "256"], colors: ["num", "256"], RGB: ["num", "8"], pairs: ["num", "32767"],
  cols: ["num", "80"], lines: ["num", "24"], it: ["num", "8"], Tc: ["bool", ""],
  kbs: ["str", "^?"], bel: ["str", "^G"], Smulx: ["src", "\\E[4:%p1%dm"],
  Setulc: ["src", "\\E[58:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m"],
  setrgbf: ["src", "\\E[38:2:%p1%d:%p2%d:%p3%dm"], setrgbb: ["src", "\\E[48:2:%p1%d:%p2%d:%p3%dm"],
  Sync: ["src", "\\E[?2026%?%p1%{1}%-%tl%eh%;"], Ms: ["src", "\\E]52;%p1%s;%p2%s\\007"],
  Ss: ["src", "\\E[%p1%d q"], Se: ["str", "\\E[0 q"], XM: ["src", "\\E[?1006;1000%?%p1%{1}%=%th%el%;"],
  op: ["str", "\\E[39;49m"], smcup: ["str", "\\E[?1049h"], rmcup: ["str", "\\E[?1049l"],
  TN: ["str", "xterm-brivant"],
};

// Names no entry of the database carries: the sequences this terminal itself acts on.
const own = {
  Su: ["bool", ""],                               // extended underline styles (SGR 4:n)
  fullkbd: ["bool", ""],                          // kitty keyboard protocol
  fd: ["str", "\\E[?1004l"], fe: ["str", "\\E[?1004h"],  // focus events off / on
  XR: ["str", "\\E[>0q"],                         // ask for the version (XTVERSION)
  xr: ["str", "\\EP>\\\\|[ -~]+\\E\\\\"],         // the version reply's form
  RV: ["str", "\\E[>c"],                          // ask for secondary device attributes
  rv: ["str", "\\E\\\\[>[0-9]+;[0-9]+;[0-9]+c"],  // their reply's form
  Cmg: ["src", "\\E[%i%p1%d;%p2%ds"],             // left and right margins (mode 69)
  Clmg: ["str", "\\E[s"], Enmg: ["str", "\\E[?69h"], Dsmg: ["str", "\\E[?69l"],
  ich1: ["str", "\\E[@"],
};

const entries = ["xterm-256color", "xterm+sl", "xterm+focus", "kitty", "mintty", "xterm+direct"];

function capabilities(entry) {
  const out = execFileSync("infocmp", ["-x", "-1", entry],
                           {encoding: "latin1"});
  const caps = new Map();
  for (const raw of out.split("\n").slice(1)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const body = line.endsWith(",") ? line.slice(0, -1) : line;
    const eq = body.indexOf("="), hash = body.indexOf("#");
    if (eq > 0 && (hash < 0 || eq < hash)) {
      caps.set(body.slice(0, eq), ["str", body.slice(eq + 1)]);
    } else if (hash > 0) {
      caps.set(body.slice(0, hash), ["num", String(Number(body.slice(hash + 1)))]);
    } else if (!body.endsWith("@")) {
      caps.set(body, ["bool", ""]);
    }
  }
  return caps;
}

const db = entries.map((e) => [e, capabilities(e)]);
const lines = [];
for (const name of names) {
  let value, origin;
  if (fixed[name]) {
    [value, origin] = [fixed[name], "fixed"];
  } else {
    for (const [entry, caps] of db) {
      if (caps.has(name)) {
        [value, origin] = [caps.get(name), entry];
        break;
      }
    }
    if (!value && own[name]) [value, origin] = [own[name], "own"];
  }
  if (!value) throw new Error(`no value for ${name}`);
  let [kind, text] = value;
  if (booleans.has(name) !== (kind === "bool")) throw new Error(`kind of ${name}: ${kind}`);
  if (kind === "str" && text.includes("%")) kind = "src";
  if (text.includes(")\"")) throw new Error(`value of ${name} cannot be a raw string`);
  const label = kind === "bool" ? "boolean" : kind;
  lines.push(`BRIVANT_CAPABILITY("${name}", ${label}, R"(${text})")  // ${origin}`);
}
if (lines.length !== 273) throw new Error(`${lines.length} capabilities`);
process.stdout.write(
    "// Generated by make-data.mjs from the terminfo database; do not edit.\n" +
    lines.join("\n") + "\n");
