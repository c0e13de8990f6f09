// Drives the SDK with its default (virtual-hosted) addressing against a custom endpoint:
// put, get, list, and presigned GET and PUT URLs fetched with node's http client.
// Usage: node virtual_hosts.js BUCKET. The endpoint (http://DOMAIN:PORT) and keys come from
// HOLLIN_ENDPOINT, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY. Every name under the endpoint's
// domain resolves to 127.0.0.1 through the agent's own lookup, so no resolver is involved.
// Prints one JSON line of what it observed.
"use strict";
const http = require("http");
const {
  S3Client,
  PutObjectCommand,
  GetObjectCommand,
  ListObjectsV2Command,
} = require("@aws-sdk/client-s3");
const { getSignedUrl } = require("@aws-sdk/s3-request-presigner");
const { NodeHttpHandler } = require("@smithy/node-http-handler");

const endpoint = new URL(process.env.HOLLIN_ENDPOINT);
const domain = endpoint.hostname;
const hostsSeen = new Set();

function loopbackLookup(hostname, options, callback) {
  if (hostname !== domain && !hostname.endsWith("." + domain)) {
    callback(new Error("unexpected host " + hostname));
    return;
  }
  hostsSeen.add(hostname);
  if (options && options.all) {
    callback(null, [{ address: "127.0.0.1", family: 4 }]);
  } else {
    callback(null, "127.0.0.1", 4);
  }
}

const agent = new http.Agent({ keepAlive: true, lookup: loopbackLookup });

function fetchUrl(url, method, body) {
  return new Promise((resolve, reject) => {
    const headers = body === undefined ? {} : { "content-length": Buffer.byteLength(body) };
    const request = http.request(url, { method, agent, headers }, (response) => {
      const chunks = [];
      response.on("data", (chunk) => chunks.push(chunk));
      response.on("end", () =>
        resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString() }),
      );
    });
    request.on("error", reject);
    request.end(body);
  });
}

async function main() {
  const [bucket] = process.argv.slice(2);
  const client = new S3Client({
    endpoint: process.env.HOLLIN_ENDPOINT,
    region: process.env.AWS_DEFAULT_REGION || "us-east-1",
    maxAttempts: 1,
    requestHandler: new NodeHttpHandler({ httpAgent: agent }),
    credentials: {
      accessKeyId: process.env.AWS_ACCESS_KEY_ID,
      secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY,
    },
  });
  const result = {};
  await client.send(
    new PutObjectCommand({ Bucket: bucket, Key: "js/put.txt", Body: "from the js sdk" }),
  );
  const got = await client.send(new GetObjectCommand({ Bucket: bucket, Key: "js/put.txt" }));
  result.get = await got.Body.transformToString();
  const listed = await client.send(new ListObjectsV2Command({ Bucket: bucket, Prefix: "js/" }));
  result.list = (listed.Contents || []).map((o) => o.Key);

  const getUrl = await getSignedUrl(
    client,
    new GetObjectCommand({ Bucket: bucket, Key: "js/put.txt" }),
    { expiresIn: 300 },
  );
  result.presignedGetHost = new URL(getUrl).host;
  result.presignedGet = await fetchUrl(getUrl, "GET");
  const putUrl = await getSignedUrl(
    client,
    new PutObjectCommand({ Bucket: bucket, Key: "js/presigned.txt" }),
    { expiresIn: 300 },
  );
  result.presignedPut = await fetchUrl(putUrl, "PUT", "presigned body");
  result.hosts = [...hostsSeen].sort();
  process.stdout.write(JSON.stringify(result) + "\n");
  agent.destroy();
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + "\n");
  process.exit(1);
});
