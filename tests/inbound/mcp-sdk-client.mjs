#!/usr/bin/env node
// Drives the inbound endpoint as a desktop agent would, with the MCP SDK's own client over
// Streamable HTTP, and prints one line per result for the test to read.
//
//   node mcp-sdk-client.mjs <sdk-dist-esm-dir> <url> <api-key> [pause]
//
// With "pause" it prints READY after its first call and waits for a line on its standard input
// before calling again (meanwhile the test may end its session); a call refused with 404 is what
// the transport tells of an ended session: the agent then starts a new session, as the MCP
// transport asks, and calls once more.

import { pathToFileURL } from "node:url";
import { createInterface } from "node:readline";

const [sdkDir, url, key, mode] = process.argv.slice(2);
const { Client } = await import(pathToFileURL(`${sdkDir}/client/index.js`).href);
const { StreamableHTTPClientTransport } = await import(pathToFileURL(`${sdkDir}/client/streamableHttp.js`).href);

const connect = async () => {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${key}` } },
  });
  const client = new Client({ name: "sdk-agent", version: "4.5.6" });
  await client.connect(transport);
  console.log(`SESSION ${transport.sessionId}`);
  return { client, transport };
};
const call = async (client) => {
  const result = await client.callTool({ name: "olvara.echo", arguments: { text: "hello" } });
  console.log(`CALL ${result.isError ? "error" : "ok"} ${result.content.map((c) => c.text).join("|")}`);
};

try {
  let { client, transport } = await connect();
  console.log(`SERVER ${client.getServerVersion().name} ${client.getServerVersion().version}`);
  const { tools } = await client.listTools();
  console.log(`TOOLS ${tools.map((t) => t.name).join(",")}`);
  await call(client);
  if (mode === "pause") {
    console.log("READY");
    const lines = createInterface({ input: process.stdin });
    await new Promise((resolve) => lines.once("line", resolve));
    lines.close();
    try {
      await call(client);
    } catch (error) {
      console.log(`ENDED ${error.code} ${transport.sessionId} ${error.message}`);
      if (error.code !== 404) throw error;
      // The old transport keeps the id it was given; a new one starts without.
      await client.close();
      ({ client, transport } = await connect());
      await call(client);
    }
  }
  await transport.terminateSession();
  console.log("TERMINATED");
  await client.close();
} catch (error) {
  console.log(`FAILED ${error}`);
  process.exitCode = 1;
}
