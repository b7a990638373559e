// One assistant session with the official MCP SDK client: starts kestrovia-mcp over stdio, lists the tools
// and resources, reads the guide and calls tools. Prints what it saw as one JSON object on standard output.
//   KMCP_COMMAND   the kestrovia-mcp program
//   KMCP_HOME, KMCP_DATA, KMCP_TMP   HOME, XDG_DATA_HOME and TMPDIR for it
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: process.env.KMCP_HOME };
if (process.env.KMCP_DATA) env.XDG_DATA_HOME = process.env.KMCP_DATA;
if (process.env.KMCP_TMP) env.TMPDIR = process.env.KMCP_TMP;

const out = { calls: {} };
const transport = new StdioClientTransport({ command: process.env.KMCP_COMMAND, args: [], env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (d) => (stderr += d));
const client = new Client({ name: "kestrovia-sdk-test", version: "1.0.0" });

async function call(name, args) {
  try {
    const r = await client.callTool({ name, arguments: args });
    out.calls[name] = { isError: r.isError ?? false, structured: r.structuredContent ?? null,
                        text: r.content?.[0]?.text ?? null, kinds: (r.content ?? []).map((c) => c.type) };
    return r;
  } catch (e) {
    out.calls[name] = { thrown: String(e.message ?? e), code: e.code ?? null };
    return null;
  }
}

try {
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructionsBytes = Buffer.byteLength(client.getInstructions() ?? "");
  const tools = await client.listTools();
  out.tools = tools.tools.map((t) => t.name);
  out.annotated = tools.tools.every((t) => t.annotations && "readOnlyHint" in t.annotations &&
      "destructiveHint" in t.annotations && "idempotentHint" in t.annotations && "openWorldHint" in t.annotations);
  const resources = await client.listResources();
  out.resources = resources.resources.map((r) => r.uri);
  const guide = await client.readResource({ uri: "kestrovia://guide" });
  out.guideBytes = Buffer.byteLength(guide.contents[0].text);
  out.guideSize = resources.resources[0].size;

  await call("kestrovia_status", {});
  const targets = await call("list_targets", {});
  const display = targets?.structuredContent?.displays?.[0]?.id ?? 1;
  await call("capture_screenshot", { target: { kind: "display", id: display } });
  const started = await call("start_recording", { target: { kind: "display", id: display } });
  const id = started?.structuredContent?.id ?? "none";
  await call("stop_recording", { id });
  await call("no_such_tool", {});
} catch (e) {
  out.error = String(e.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
out.stderr = stderr;
process.stdout.write(JSON.stringify(out) + "\n");
