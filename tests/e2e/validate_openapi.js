#!/usr/bin/env node
// Validates an OpenAPI 3.0 document against the OpenAPI schema and resolves every $ref.
// Usage: node validate_openapi.js <file.json>
// Exit 0 and "valid OpenAPI <version>: <n> paths" when valid; exit 1 with the reasons when not.
"use strict";

const fs = require("fs");
const SwaggerParser = require("@apidevtools/swagger-parser");

async function main() {
  const file = process.argv[2];
  if (!file) {
    console.error("usage: node validate_openapi.js <file.json>");
    process.exit(2);
  }
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  if (typeof doc.openapi !== "string" || !doc.openapi.startsWith("3.0.")) {
    console.error("not an OpenAPI 3.0 document: openapi = " + JSON.stringify(doc.openapi));
    process.exit(1);
  }
  try {
    // validate() checks the document against the OpenAPI 3.0 schema and dereferences it.
    const api = await SwaggerParser.validate(doc);
    console.log("valid OpenAPI " + api.openapi + ": " + Object.keys(api.paths).length + " paths");
  } catch (err) {
    console.error("invalid: " + err.message);
    process.exit(1);
  }
}

main();
