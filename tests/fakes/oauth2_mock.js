#!/usr/bin/env node
// Google's stand-in for the sign-in tests: the OAuth 2.0 / OpenID server of the npm package
// oauth2-mock-server (installed in tests/e2e), on 127.0.0.1, with the user-info each test sets.
//
// Usage: node tests/fakes/oauth2_mock.js [--port N] --client-id ID --client-secret SECRET
//
// Prints its address (http://127.0.0.1:PORT) as the first line once it listens; SIGTERM stops it.
// The package's endpoints (/authorize, /token, /userinfo, /.well-known/openid-configuration)
// behave as it makes them, with these additions through its hooks:
// - /authorize remembers each code it hands out with the redirect address it was given and
//   the user-info set at that moment (the person who "consented");
// - /token answers only a code it handed out, once, for the configured client (credentials in
//   the form or by HTTP basic) and the same redirect address; anything else gets Google's
//   400 invalid_grant or 401 invalid_client answer;
// - /userinfo answers the user-info bound to the bearer token, or 401 for a token it never issued.
// Test controls, under /_admin:
//   PUT /_admin/userinfo   body: the user-info JSON object for the next consents; answers 204
//   GET /_admin/requests   the authorize, token and userinfo requests seen so far, in order
"use strict";

const http = require("http");
const path = require("path");
const { createRequire } = require("module");
const { pathToFileURL } = require("url");

// The package lives with the other Node tools of the tests.
const e2eRequire = createRequire(path.join(__dirname, "..", "e2e", "package.json"));

function parseArgs(argv) {
  const opts = { port: 0, clientId: null, clientSecret: null };
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1];
    switch (argv[i]) {
      case "--port":
        opts.port = Number(value);
        break;
      case "--client-id":
        opts.clientId = value;
        break;
      case "--client-secret":
        opts.clientSecret = value;
        break;
      default:
        throw new Error("unexpected argument: " + argv[i]);
    }
    i++;
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || !opts.clientId || !opts.clientSecret) {
    throw new Error("usage: node oauth2_mock.js [--port N] --client-id ID --client-secret SECRET");
  }
  return opts;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => resolve(Buffer.concat(chunks).toString("utf8")));
    req.on("error", reject);
  });
}

function clientOf(req) {
  const auth = req.headers.authorization || "";
  if (auth.startsWith("Basic ")) {
    const text = Buffer.from(auth.slice(6), "base64").toString("utf8");
    const colon = text.indexOf(":");
    return {
      id: decodeURIComponent(text.slice(0, colon)),
      secret: decodeURIComponent(text.slice(colon + 1)),
      basic: true,
    };
  }
  return { id: req.body.client_id, secret: req.body.client_secret, basic: false };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const { OAuth2Issuer, OAuth2Service } = await import(pathToFileURL(e2eRequire.resolve("oauth2-mock-server")).href);

  const issuer = new OAuth2Issuer();
  await issuer.keys.generate("RS256");
  const service = new OAuth2Service(issuer);

  let userinfo = { sub: "johndoe" };
  const codes = new Map(); // code -> {redirectUri, userinfo, used}
  const tokens = new Map(); // access token -> user-info
  const seen = [];

  service.on("beforeAuthorizeRedirect", (redirect, req) => {
    const code = redirect.url.searchParams.get("code");
    seen.push({ endpoint: "authorize", query: { ...req.query }, code });
    if (code) codes.set(code, { redirectUri: req.query.redirect_uri, userinfo, used: false });
  });

  service.on("beforeResponse", (response, req) => {
    const client = clientOf(req);
    const form = { ...req.body };
    const entry = {
      endpoint: "token",
      form,
      basicAuth: client.basic,
      contentType: req.headers["content-type"] || "",
    };
    seen.push(entry);
    if (client.id !== opts.clientId || client.secret !== opts.clientSecret) {
      response.statusCode = 401;
      response.body = { error: "invalid_client", error_description: "Unauthorized" };
      return;
    }
    const grant = codes.get(form.code);
    if (form.grant_type !== "authorization_code" || !grant || grant.used || grant.redirectUri !== form.redirect_uri) {
      response.statusCode = 400;
      response.body = { error: "invalid_grant", error_description: "Bad Request" };
      return;
    }
    grant.used = true;
    tokens.set(response.body.access_token, grant.userinfo);
    entry.accessToken = response.body.access_token;
  });

  service.on("beforeUserinfo", (response, req) => {
    const auth = req.headers.authorization || "";
    seen.push({ endpoint: "userinfo", authorization: auth });
    const info = auth.startsWith("Bearer ") ? tokens.get(auth.slice(7)) : undefined;
    if (info === undefined) {
      response.statusCode = 401;
      response.body = { error: "invalid_token", error_description: "Invalid Credentials" };
      return;
    }
    response.body = info;
  });

  const admin = async (req, res) => {
    const send = (status, body) => {
      res.writeHead(status, body === undefined ? {} : { "Content-Type": "application/json" });
      res.end(body === undefined ? undefined : JSON.stringify(body));
    };
    if (req.method === "PUT" && req.url === "/_admin/userinfo") {
      let body;
      try {
        body = JSON.parse(await readBody(req));
      } catch (err) {
        return send(400, { error: "bad json: " + err.message });
      }
      if (body === null || typeof body !== "object" || Array.isArray(body)) {
        return send(400, { error: "user-info must be a JSON object" });
      }
      userinfo = body;
      return send(204);
    }
    if (req.method === "GET" && req.url === "/_admin/requests") return send(200, seen);
    return send(404, { error: "no such control" });
  };

  const handler = service.requestHandler;
  const server = http.createServer((req, res) => {
    if (req.url.startsWith("/_admin/")) {
      admin(req, res).catch((err) => {
        res.writeHead(500);
        res.end(String(err));
      });
      return;
    }
    handler(req, res);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(opts.port, "127.0.0.1", resolve);
  });
  issuer.url = "http://127.0.0.1:" + server.address().port;
  process.stdout.write(issuer.url + "\n");

  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((err) => {
  console.error(err && err.stack ? err.stack : String(err));
  process.exit(1);
});
