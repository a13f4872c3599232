/* ---------- server calls, each with the token ---------- */
async function api(path, options = {}) {
  const r = await fetch(path, { ...options, headers: { ...options.headers, "X-Token": ui.token } });
  if (!r.ok) throw new Error((await r.text()).trim() || "Error " + r.status);
  return r.json();
}
function post(path, body) { return api(path, { method: "POST", body }); }
function openLink(url) { post("/api/open?u=" + encodeURIComponent(url)).catch(e => toast(e.message)); }

// The token arrives in the address's fragment; it is kept for this tab only and taken out of the address bar.
function readToken() {
  const fragment = location.hash.slice(1);
  let t = fragment;
  try {
    if (fragment) sessionStorage.setItem("scan-token", fragment);
    else t = sessionStorage.getItem("scan-token") || "";
  } catch (e) {}
  if (location.href.includes("#")) history.replaceState(null, "", "/");
  return t;
}
