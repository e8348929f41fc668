// Validates an OpenAPI document (the file named by the first argument) against the OpenAPI
// schema of its version and resolves its references; exits 1 with the validator's message when
// the document is not valid. With a second file ({"valid": [...], "invalid": [...]}), also checks
// each of those JSON capture requests against the document's CaptureRequest schema: every valid
// one must pass it and every invalid one fail it.
import SwaggerParser from "@apidevtools/swagger-parser";
import Ajv2020 from "ajv/dist/2020.js";
import { readFileSync } from "node:fs";

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
try {
  const api = await SwaggerParser.validate(structuredClone(doc));
  console.log(`valid OpenAPI ${api.openapi} document, ${Object.keys(api.paths).length} paths`);
} catch (e) {
  console.error(`invalid OpenAPI document: ${e.message}`);
  process.exit(1);
}
if (process.argv[3]) {
  const bodies = JSON.parse(readFileSync(process.argv[3], "utf8"));
  // Formats ("uri") are the parser's to check; the schema's structure is what is tested here.
  const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
  const check = ajv.compile(doc.components.schemas.CaptureRequest);
  let wrong = 0;
  for (const [expected, list] of [[true, bodies.valid], [false, bodies.invalid]]) {
    for (const body of list) {
      if (check(body) !== expected) {
        wrong++;
        console.error(`${expected ? "refused" : "accepted"}: ${JSON.stringify(body)} ` +
                      JSON.stringify(check.errors ?? []));
      }
    }
  }
  if (wrong) process.exit(1);
  console.log(`capture requests: ${bodies.valid.length + bodies.invalid.length} judged as expected`);
}
