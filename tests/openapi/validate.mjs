// Validates an OpenAPI document (a file path, or standard input) against the OpenAPI 3.0 schema
// and checks that every reference resolves. Exit status 0 when valid.
import SwaggerParser from "@apidevtools/swagger-parser";
import { readFileSync } from "node:fs";

const text = readFileSync(process.argv[2] ?? 0, "utf8");
try {
  const api = await SwaggerParser.validate(JSON.parse(text));
  console.log(`valid: ${api.info.title} ${api.info.version}, ${Object.keys(api.paths).length} paths`);
} catch (err) {
  console.error(`invalid: ${err.message}`);
  process.exit(1);
}
