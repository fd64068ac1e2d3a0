// Drives Debian's chromium through the sign-on scenes: visits the given URLs in one browser
// context, in order, and prints one JSON object with what each visit saw (the responses on the
// way, the final URL and page text, the console) and the context's cookies afterwards.
//
// A visit is a URL, or {"url": ..., "pause_ms": n, "wait_for_text": t, "wait_for_console": t}:
// waits n ms before it, and after it until the page shows the text, or the console the text.
//
//   node signon.js '{"visits": ["https://app.example.com/docs?page=2"],
//                    "resolve": {"app.example.com": "10.1.1.1"}, "timeout_ms": 20000}'
const { chromium } = require("playwright-core");

async function main() {
  const args = JSON.parse(process.argv[2]);
  const rules = Object.entries(args.resolve || {})
    .map(([name, addr]) => `MAP ${name} ${addr}`)
    .join(", ");
  const browser = await chromium.launch({
    executablePath: args.chromium || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-proxy-server", `--host-resolver-rules=${rules}`],
  });
  const out = { visits: [], cookies: [] };
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    page.setDefaultTimeout(args.timeout_ms || 20000);
    let visit = null;
    page.on("response", async (r) => {
      if (!visit) return;
      const req = r.request();
      const headers = await r.allHeaders().catch(() => ({}));
      visit.responses.push({
        url: r.url(),
        method: req.method(),
        status: r.status(),
        location: headers["location"] || "",
        setCookie: headers["set-cookie"] || "",
        requestHeaders: await req.allHeaders().catch(() => ({})),
        contentType: headers["content-type"] || "",
        hsts: headers["strict-transport-security"] || "",
      });
    });
    page.on("console", (m) => visit && visit.console.push(m.text()));
    for (const v of args.visits) {
      const url = typeof v === "string" ? v : v.url;
      if (v.pause_ms) await new Promise((done) => setTimeout(done, v.pause_ms));
      visit = { url, responses: [], console: [], final: "", text: "", error: "" };
      out.visits.push(visit);
      try {
        await page.goto(url, { waitUntil: "load" });
        const text = v.wait_for_text || args.wait_for_text;
        if (text) {
          await page.waitForFunction(
            (t) => document.body && document.body.innerText.includes(t),
            text,
          );
        }
        if (v.wait_for_console) {
          const deadline = Date.now() + (args.timeout_ms || 20000);
          while (!visit.console.some((m) => m.includes(v.wait_for_console))) {
            if (Date.now() > deadline) throw new Error("no console line " + v.wait_for_console);
            await new Promise((done) => setTimeout(done, 50));
          }
        }
      } catch (e) {
        visit.error = String(e);
      }
      visit.final = page.url();
      visit.text = await page
        .evaluate(() => (document.body ? document.body.innerText : ""))
        .catch(() => "");
    }
    out.cookies = await context.cookies();
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(out));
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
