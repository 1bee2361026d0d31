/*
 * Serves the window's page from constants compiled into the program: an HTML document, its style
 * sheet and its module script, each found by exact path through PageFile together with its MIME
 * type. The index names the other two files by relative paths, so they resolve under the same
 * origin as the index. The script reaches the native side only by posting {method, args} messages
 * to the "kelvarion" handler, and it receives events through window.__kelvarionEmit. It calls
 * "__ready" last, after the dispatcher is set and the first version, setting and list have been
 * read.
 */
#include "shell/page.h"

#include <array>

namespace kelvarion::shell {
namespace {

// The stand-in page. Its controls sit at fixed places (the window tests click them):
// quick add at (32,96) 200×40, "download a missing engine" at (248,96) 200×40, the tray
// check box at (464,107) 18×18. Events received are listed from (32,464) down.
constexpr std::string_view kIndexHTML = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Kelvarion</title>
<link rel="stylesheet" href="assets/stand-in.css">
<script type="module" src="assets/stand-in.js"></script>
</head>
<body>
<header><h1>Kelvarion</h1><div id="version">&nbsp;</div></header>
<button id="quick-add" type="button">Quick add Redis</button>
<button id="missing" type="button">Missing engine</button>
<label id="tray"><input id="tray-input" type="checkbox">Keep running in the tray when closed</label>
<main id="list"></main>
<div id="message"></div>
<pre id="events"></pre>
</body>
</html>
)html";

// Every control is placed absolutely in pixels, so the positions the page's tests click stay
// fixed. The tray label is 40px tall with its items centred, so the 18px check box sits at 96 +
// (40 − 18) / 2 = 107. #list scrolls its own overflow, while the body never scrolls.
constexpr std::string_view kStyle = R"css(html, body { margin: 0; height: 100%; background: #0d1117; color: #e6edf3;
  font: 14px/1.4 system-ui, sans-serif; overflow: hidden; }
header { position: absolute; left: 32px; top: 20px; }
h1 { margin: 0; font-size: 22px; }
#version { color: #8b949e; }
button { position: absolute; top: 96px; width: 200px; height: 40px; border: 0; border-radius: 6px;
  color: #fff; font-size: 14px; }
#quick-add { left: 32px; background: #238636; }
#missing { left: 248px; background: #30363d; }
#tray { position: absolute; left: 464px; top: 96px; height: 40px; display: flex; align-items: center;
  gap: 10px; }
#tray input { width: 18px; height: 18px; margin: 0; }
#list { position: absolute; left: 32px; right: 32px; top: 160px; height: 260px; overflow: auto;
  border: 1px solid #30363d; border-radius: 6px; }
.empty { height: 100%; display: flex; align-items: center; justify-content: center; color: #8b949e;
  font-size: 16px; }
.row { display: flex; justify-content: space-between; padding: 10px 14px;
  border-bottom: 1px solid #21262d; }
.status { font-weight: 600; }
#message { position: absolute; left: 32px; right: 32px; top: 432px; color: #f85149; }
#events { position: absolute; left: 32px; right: 32px; top: 464px; bottom: 16px; margin: 0;
  overflow: hidden; color: #8b949e; font: 12px/1.5 monospace; }
)css";

// `call` returns the promise from postMessage when the handler exists, and a rejected promise
// otherwise, so every caller's catch sees the failure. Top-level await works here because the
// index loads this script as a module. `seen` keeps only the ten newest events, newest first. An
// "instance:error" event shows its second argument. An "instance:status" or "download:complete"
// event reloads the list.
constexpr std::string_view kScript = R"js(const native = window.webkit?.messageHandlers?.kelvarion;
const call = (method, ...args) =>
  native ? native.postMessage({ method, args }) : Promise.reject(new Error("no native transport"));
const $ = (id) => document.getElementById(id);
const seen = [];

const showError = (e) => { $("message").textContent = String(e?.message ?? e); };
const title = (s) => (s ? s[0].toUpperCase() + s.slice(1) : "");

async function refresh() {
  const list = (await call("ListInstances")) ?? [];
  const box = $("list");
  box.replaceChildren();
  if (list.length === 0) {
    const empty = document.createElement("div");
    empty.className = "empty";
    empty.textContent = "No database instances yet";
    box.append(empty);
    return;
  }
  for (const inst of list) {
    const row = document.createElement("div");
    row.className = "row";
    const label = document.createElement("span");
    label.textContent = `${inst.name} (${inst.engine} ${inst.version}) on port ${inst.port}`;
    const status = document.createElement("span");
    status.className = "status";
    status.textContent = title(inst.status);
    row.append(label, status);
    box.append(row);
  }
}

window.__kelvarionEmit = (name, args) => {
  seen.unshift(`${name} ${JSON.stringify(args)}`);
  seen.length = Math.min(seen.length, 10);
  $("events").textContent = seen.join("\n");
  if (name === "instance:error") showError(args[1]);
  if (name === "instance:status" || name === "download:complete") refresh().catch(showError);
};

$("quick-add").addEventListener("click", async () => {
  showError("");
  try {
    const engine = "redis";
    const port = await call("SuggestPort", engine);
    const version = ((await call("AvailableVersions", engine)) ?? [])[0] ?? "";
    const name = await call("SuggestName", engine, version);
    await call("CreateInstance", { name, engine, version, port });
    await refresh();
  } catch (e) {
    showError(e);
  }
});

// An engine version no manifest lists: the call fails and "download:error" arrives.
$("missing").addEventListener("click", () => {
  showError("");
  call("DownloadEngine", "redis", "0.0.0-missing").catch(showError);
});

$("tray-input").addEventListener("change", (ev) => {
  call("SetOpenInMenuBar", ev.target.checked).catch(showError);
});

try {
  $("version").textContent = `version ${await call("GetAppVersion")}`;
  $("tray-input").checked = await call("GetOpenInMenuBar");
  await refresh();
} catch (e) {
  showError(e);
}
await call("__ready");
)js";

// One served file, keyed by its path relative to the page's root, with no leading slash.
struct Entry {
  std::string_view path;
  PageFileData file;
};

// The table is searched in order by exact string match. A path with a leading "/", a query or a
// trailing "/" therefore never matches.
constexpr std::array kFiles{
    Entry{"index.html", {"text/html; charset=utf-8", kIndexHTML}},
    Entry{"assets/stand-in.css", {"text/css; charset=utf-8", kStyle}},
    Entry{"assets/stand-in.js", {"text/javascript; charset=utf-8", kScript}},
};

}  // namespace

// Scans the three entries and returns a copy of the matching views, whose bytes point into the
// static constants above. For example, "" becomes "index.html" and matches the first entry, while
// "/index.html" matches none and yields nothing.
std::optional<PageFileData> PageFile(std::string_view path) {
  // The root URL arrives as an empty path, and it must serve the document.
  if (path.empty()) path = "index.html";
  for (const Entry& e : kFiles) {
    if (e.path == path) return e.file;
  }
  // Anything outside the table is not found. This includes the parent-directory paths that the
  // tests try.
  return std::nullopt;
}

}  // namespace kelvarion::shell
