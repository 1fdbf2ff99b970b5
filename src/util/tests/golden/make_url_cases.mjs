// Regenerates url_cases.json from node's URL class (run once by hand: node make_url_cases.mjs > url_cases.json).
// For each input: "href" is the standard serialisation (null when the text is not an absolute URL) and
// "redacted" the text with user name, password, query and fragment removed, "?<redacted>" marking a query.
const inputs = [
  "https://example.com", "https://example.com/", "HTTPS://EXAMPLE.COM/A/B", "https://example.com:443/x",
  "http://example.com:80/", "http://example.com:8080/p", "https://user:pass@example.com/p?q=1#f",
  "https://user@example.com/", "https://:secret@example.com/", "https://example.com/p?", "https://example.com/p#",
  "https://example.com/p#frag", "https://example.com/p?a=1&b=2", "https://example.com/a/./b/../c",
  "https://example.com/a/%2e%2E/b", "https://example.com/a b/c d?x y#z w", "https://example.com/\u00fc?\u00e4#\u00f6",
  "http://example.com\\foo\\bar", "http:example.com/x", "http:/example.com/x", "https:////example.com///x",
  "https://EXAMPLE.com./", "https://ex%41mple.com/", "https://b\u00fccher.example/", "https://xn--bcher-kva.example/",
  "https://\u4f8b\u3002\u6d4b\u8bd5/", "http://192.168.0.1/", "http://0x7f.1/", "http://0300.0250.0.1/", "http://4294967295/",
  "http://4294967296/", "http://1.2.3.4.5/", "http://[::1]:8420/v1?token=abc", "http://[2001:db8:0:0:0:0:0:1]/",
  "http://[::ffff:192.168.0.1]/", "http://[1:0:0:2:0:0:0:3]/", "http://[::]/", "http://[1::", "http://[zz::1]/",
  "https://example.com:65535/", "https://example.com:65536/", "https://example.com:/x", "https://example.com:8a/",
  "https://", "https://@example.com/", "https://user@/", "http://exa mple.com/", "http://exa<mple.com/", "http://%zz/",
  "http://127.0.0.1:11434/api/generate?key=k#top", "wss://host.example:443/socket?x=1", "ftp://files.example:21/a",
  "mailto:alice@example.com?subject=hi", "data:text/plain,hello#x", "urn:isbn:123", "foo://host/path?q#f",
  "foo://user:pw@host:99/p", "foo://HOST/P", "foo:/a/../b", "foo://", "foo:///x", "foo:/.//p",
  "file:///home/alice/x?y#z", "file://localhost/etc/hosts", "file://server/share/f", "file:///C:/Users/bob/../x",
  "file:C|/dir", "file://C:/dir/..", "not a url", "example.com/path?x=1", "//example.com/x", "1http://x/",
  "  https://example.com/trim  ", "https://exa\tmple.com/\n", "https://example.com/p?q='x'", "foo://h/p?q='x'",
  "https://example.com/{a}^`b`", "https://user:p%40ss@example.com/", "https://a@b@example.com/x",
  "http://example.com/%7Efoo", "https://example.com/p?a=%zz", "sc://\u00fc/x", "sc://a%20b/x", "HtTp://ExAmPlE.CoM",
];
const out = inputs.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch {
    return { input, href: null, redacted: null };
  }
  const href = u.href;
  const beforeHash = href.split("#")[0];
  const hasQuery = beforeHash.includes("?");
  const hasFragment = href.includes("#");
  if (u.username === "" && u.password === "" && !hasQuery && !hasFragment) return { input, href, redacted: input };
  u.username = "";
  u.password = "";
  const cut = u.href.search(/[?#]/);
  let redacted = cut < 0 ? u.href : u.href.slice(0, cut);
  if (hasQuery) redacted += "?<redacted>";
  return { input, href, redacted };
});
console.log(JSON.stringify(out, null, 2));
