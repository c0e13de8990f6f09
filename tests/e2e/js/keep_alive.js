// Uploads in each body form the SDK sends, each followed by a download, all through one
// kept-alive socket: prints {"sockets": N, "results": [...]} where N counts the sockets the
// agent had to open. Usage: node keep_alive.js BUCKET FILE
// The endpoint and keys come from HOLLIN_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY.
"use strict";
const fs = require("fs");
const http = require("http");
const crypto = require("crypto");
const {
  S3Client,
  PutObjectCommand,
  GetObjectCommand,
  CreateMultipartUploadCommand,
  UploadPartCommand,
  CompleteMultipartUploadCommand,
} = require("@aws-sdk/client-s3");
const { NodeHttpHandler } = require("@smithy/node-http-handler");

async function main() {
  const [bucket, file] = process.argv.slice(2);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let sockets = 0;
  const createConnection = agent.createConnection.bind(agent);
  agent.createConnection = (...args) => {
    sockets += 1;
    return createConnection(...args);
  };
  const client = (extra) =>
    new S3Client({
      endpoint: process.env.HOLLIN_ENDPOINT,
      region: process.env.AWS_DEFAULT_REGION || "us-east-1",
      forcePathStyle: true,
      maxAttempts: 1,
      requestHandler: new NodeHttpHandler({ httpAgent: agent }),
      credentials: {
        accessKeyId: process.env.AWS_ACCESS_KEY_ID,
        secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY,
      },
      ...extra,
    });
  const usual = client({});
  const plain = client({ requestChecksumCalculation: "WHEN_REQUIRED" });
  const data = fs.readFileSync(file);
  const md5 = (bytes) => crypto.createHash("md5").update(bytes).digest("hex");

  const results = [];
  const check = async (form, key) => {
    const got = await usual.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    const bytes = Buffer.from(await got.Body.transformToByteArray());
    results.push({ form, key, md5: md5(bytes), sockets });
  };
  const forms = [
    ["stream, default checksum", usual, () => fs.createReadStream(file), {}],
    ["stream, SHA256 checksum", usual, () => fs.createReadStream(file),
      { ChecksumAlgorithm: "SHA256" }],
    ["stream, no checksum", plain, () => fs.createReadStream(file), {}],
    ["buffer, default checksum", usual, () => data, {}],
    ["buffer, no checksum", plain, () => data, {}],
    ["string", usual, () => "a short text body", {}],
  ];
  for (const [form, sdk, body, extra] of forms) {
    const key = "keep-alive/" + form.replace(/[^a-z0-9]+/gi, "-");
    await sdk.send(new PutObjectCommand({ Bucket: bucket, Key: key, Body: body(), ...extra }));
    await check(form, key);
  }
  const key = "keep-alive/multipart";
  const { UploadId } = await usual.send(
    new CreateMultipartUploadCommand({ Bucket: bucket, Key: key, ChecksumAlgorithm: "CRC32" }));
  const part = await usual.send(new UploadPartCommand({
    Bucket: bucket, Key: key, UploadId, PartNumber: 1, Body: fs.createReadStream(file),
    ChecksumAlgorithm: "CRC32",
  }));
  await usual.send(new CompleteMultipartUploadCommand({
    Bucket: bucket, Key: key, UploadId,
    MultipartUpload: { Parts: [{ PartNumber: 1, ETag: part.ETag, ChecksumCRC32: part.ChecksumCRC32 }] },
  }));
  await check("multipart part from a stream", key);
  process.stdout.write(JSON.stringify({ sockets, results }) + "\n");
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
