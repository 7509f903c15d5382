// Validates a CycloneDX 1.5 JSON document read from standard input with
// CycloneDX's own strict JSON schema validator. Exit status 0 and "valid":
// the document passes; 1 and the schema errors on standard error: it does not.
'use strict';

const { Spec, Validation } = require('@cyclonedx/cyclonedx-library');

async function main() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
  const errors = await validator.validate(Buffer.concat(chunks).toString('utf8'));
  if (errors === null) {
    console.log('valid');
    return 0;
  }
  console.error(JSON.stringify(errors, null, 2));
  return 1;
}

main().then((code) => { process.exitCode = code; }, (e) => { console.error(e); process.exitCode = 2; });
