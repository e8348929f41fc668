// Validates an OpenAPI document (the file named by the first argument) against the OpenAPI
// schema of its version and resolves its references; exits 1 with the validator's message when
// the document is not valid.
import SwaggerParser from "@apidevtools/swagger-parser";
import { readFileSync } from "node:fs";

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
try {
  const api = await SwaggerParser.validate(doc);
  console.log(`valid OpenAPI ${api.openapi} document, ${Object.keys(api.paths).length} paths`);
} catch (e) {
  console.error(`invalid OpenAPI document: ${e.message}`);
  process.exit(1);
}
