#!/usr/bin/env node
// Opens the API-reference page in headless Chromium and reports what the viewer rendered.
//
// Usage: node browser_page.js <page-url> [--header "Name: value"]... [--timeout <ms>]
//
// The browser reaches only loopback addresses. The viewer script's CDN request is answered
// from the npm package of the same name and version in node_modules (a request for another
// version is refused, so the page's pin and package.json cannot drift apart unnoticed);
// every other outside request is blocked. The headers given with --header go with the
// requests to loopback addresses only.
//
// Prints one JSON object on success:
//   {"title", "tagGroups", "specUrl", "viewer": {"url", "version", "file"},
//    "blocked": [...], "pageErrors": [...]}
// and exits 1 with the reason on standard error when the page did not render.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const VIEWER_PACKAGE = path.join(__dirname, "node_modules", "@scalar", "api-reference");
// The CDN path of a file of the viewer package: /npm/@scalar/api-reference@<version>/<file>.
const VIEWER_PATH = /^\/npm\/@scalar\/api-reference@([^/]+)\/(dist\/browser\/[A-Za-z0-9._-]+)$/;

function usage(msg) {
  console.error(msg);
  console.error('usage: node browser_page.js <page-url> [--header "Name: value"]... [--timeout <ms>]');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = { url: null, headers: {}, timeout: 60000 };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--header") {
      const h = argv[++i] || "";
      const colon = h.indexOf(":");
      if (colon <= 0) usage("bad --header: " + JSON.stringify(h));
      opts.headers[h.slice(0, colon).trim()] = h.slice(colon + 1).trim();
    } else if (a === "--timeout") {
      opts.timeout = Number(argv[++i]);
      if (!(opts.timeout > 0)) usage("bad --timeout");
    } else if (!opts.url) {
      opts.url = a;
    } else {
      usage("unexpected argument: " + a);
    }
  }
  if (!opts.url) usage("no page address");
  return opts;
}

// The browser: the CHROMIUM setting, else chromium (Debian's name) or chromium-browser on PATH.
function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch (_) {
        // not here
      }
    }
  }
  throw new Error("no chromium on PATH (install Debian's chromium with scripts/setup, or set CHROMIUM)");
}

function isLoopback(hostname) {
  const h = hostname.replace(/^\[|\]$/g, "").toLowerCase();
  return h === "localhost" || h === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

function installedViewerVersion() {
  return JSON.parse(fs.readFileSync(path.join(VIEWER_PACKAGE, "package.json"), "utf8")).version;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const viewerVersion = installedViewerVersion();
  const blocked = [];
  const pageErrors = [];
  let viewer = null;
  let refused = null;

  const browser = await chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright adds --no-sandbox unless asked for the sandbox; root cannot have it.
    chromiumSandbox: typeof process.getuid === "function" && process.getuid() !== 0,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  try {
    // Service workers would fetch past the routes below.
    const context = await browser.newContext({ serviceWorkers: "block" });
    await context.route("**/*", async (route) => {
      const req = route.request();
      let url;
      try {
        url = new URL(req.url());
      } catch (_) {
        blocked.push(req.url());
        return route.abort("blockedbyclient");
      }
      if ((url.protocol === "http:" || url.protocol === "https:") && isLoopback(url.hostname)) {
        return route.continue({ headers: { ...req.headers(), ...opts.headers } });
      }
      const m = url.protocol === "https:" && url.search === "" ? VIEWER_PATH.exec(url.pathname) : null;
      if (m) {
        const file = path.join(VIEWER_PACKAGE, ...m[2].split("/"));
        if (m[1] !== viewerVersion) {
          refused = "the page asks for viewer " + m[1] + " but node_modules holds " + viewerVersion;
        } else if (!fs.existsSync(file)) {
          refused = "the viewer package has no " + m[2];
        } else {
          viewer = { url: req.url(), version: m[1], file: m[2] };
          return route.fulfill({ status: 200, path: file, contentType: "application/javascript; charset=utf-8" });
        }
      }
      blocked.push(req.url());
      return route.abort("blockedbyclient");
    });

    const page = await context.newPage();
    page.on("pageerror", (err) => pageErrors.push(String(err && err.message ? err.message : err)));
    const resp = await page.goto(opts.url, { waitUntil: "load", timeout: opts.timeout });
    if (!resp || resp.status() !== 200) {
      throw new Error("page answered " + (resp ? resp.status() : "nothing"));
    }
    // Read before the viewer may change the element.
    const configText = await page.getAttribute("#api-reference", "data-configuration", { timeout: opts.timeout });
    if (refused) throw new Error(refused);

    // Rendered: the introduction's heading and the sidebar's tag folders are on screen.
    const heading = page.locator("h1.section-header").first();
    const groups = page.locator(".sidebar-group-item__folder .sidebar-heading-link-title");
    try {
      await heading.waitFor({ state: "visible", timeout: opts.timeout });
      await groups.first().waitFor({ state: "visible", timeout: opts.timeout });
    } catch (err) {
      throw new Error(
        "the viewer did not render: " + err.message.split("\n")[0] +
          (refused ? "; " + refused : "") +
          (viewer ? "" : "; the viewer script was not served") +
          (pageErrors.length ? "; page errors: " + pageErrors.join(" | ") : ""));
    }

    const visibleTexts = (locator) =>
      locator.evaluateAll((els) =>
        els
          .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden")
          .map((e) => e.textContent.trim()));
    const result = {
      title: (await heading.innerText()).trim(),
      tagGroups: await visibleTexts(groups),
      specUrl: configText === null ? null : JSON.parse(configText).specUrl,
      viewer,
      blocked,
      pageErrors,
    };
    process.stdout.write(JSON.stringify(result) + os.EOL);
  } finally {
    await browser.close();
  }
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
