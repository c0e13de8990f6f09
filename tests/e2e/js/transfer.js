// Uploads a file with the SDK's multipart uploader (its default checksums) or downloads an
// object to a file. Usage: node transfer.js upload|download BUCKET KEY FILE
// The endpoint and keys come from HOLLIN_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY.
"use strict";
const fs = require("fs");
const { pipeline } = require("stream/promises");
const { S3Client, GetObjectCommand } = require("@aws-sdk/client-s3");
const { Upload } = require("@aws-sdk/lib-storage");

async function main() {
  const [mode, bucket, key, file] = process.argv.slice(2);
  const client = new S3Client({
    endpoint: process.env.HOLLIN_ENDPOINT,
    region: process.env.AWS_DEFAULT_REGION || "us-east-1",
    forcePathStyle: true,
    maxAttempts: 1,
    credentials: {
      accessKeyId: process.env.AWS_ACCESS_KEY_ID,
      secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY,
    },
  });
  if (mode === "upload") {
    const upload = new Upload({
      client,
      params: { Bucket: bucket, Key: key, Body: fs.createReadStream(file) },
      partSize: 5 * 1024 * 1024,
      queueSize: 4,
    });
    const done = await upload.done();
    process.stdout.write(JSON.stringify({ ETag: done.ETag }) + "\n");
  } else if (mode === "download") {
    const answer = await client.send(new GetObjectCommand({ Bucket: bucket, Key: key }));
    await pipeline(answer.Body, fs.createWriteStream(file));
  } else {
    throw new Error("mode must be upload or download");
  }
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
