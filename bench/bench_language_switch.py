#!/usr/bin/env python3
"""A change of the interface language in the real program with a large canvas open, under Xvfb.

A stand-in cloud holds an account whose one canvas has N items (notes, plain texts and link cards
written in Chinese, and shapes). The GUI test host (the program with its built-in interface) signs
in once, then opens the settings and picks each language in turn through the language picker, as a
user does: zh-TW, en, zh-CN, and again zh-TW, en, zh-CN. For each change it prints:
  - updated: from the pick to the end of the script work that put the new language into the page
    (the page element's language attribute changed); the rest of "shown" is the engine's work of
    styling, laying out and painting the page again;
  - shown: from the pick to the first frame after the page shows the new language (the page's
    language set and the settings dialog's title in it);
  - settled: to the first frame after the fonts of the page have loaded and the board shows every
    item text of the new language (the items' labels and the board's own texts);
  - longest frame: the longest interval between two animation frames from the pick to settled,
    the freeze a user sees;
  - CPU: the processor time the program and its web processes spent on the change (less sensitive
    than the times to a machine loaded by other work).

  bench/bench_language_switch.sh [BUILD_DIR] [SIZES] [--smoke]   (runs this under Xvfb and a keyring)

SIZES defaults to 352,4000; --smoke (or KD_BENCH_SMOKE=1) runs the smallest size and one change of each language.
"""
import json
import os
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path

SMOKE = "--smoke" in sys.argv[1:] or os.environ.get("KD_BENCH_SMOKE") == "1"
VIEW = "all" if "--all" in sys.argv[1:] else "working"
ARGS = [a for a in sys.argv[1:] if a not in ("--smoke", "--all")]
BUILD = Path(ARGS[0]) if ARGS else Path(__file__).resolve().parent.parent / "build"
# The start-up benchmark's helpers (stand-in accounts, the program's runs, page probes) read the
# build folder from the command line.
sys.argv = [sys.argv[0], str(BUILD)]
sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_main_view_start as start  # noqa: E402

SIZES = [int(n) for n in (ARGS[1] if len(ARGS) > 1 else "352,4000").split(",")]
if SMOKE:
    SIZES = [min(SIZES)]
ORDER = ["zh-TW", "en", "zh-CN"] * (1 if SMOKE else 2)
LABELS = {"zh-CN": "简体中文", "zh-TW": "繁體中文", "en": "English"}
SETTINGS_TITLE = {"zh-CN": "设置", "zh-TW": "設定", "en": "Settings"}
# Kind labels of the items' accessible names ("<kind>: <title>"), as the board shows them.
NOTE_KIND = {"zh-CN": "文字", "zh-TW": "文字", "en": "Text"}
SHAPE_KIND = {"zh-CN": "图形", "zh-TW": "圖形", "en": "Shape"}

# Chinese text of a realistic reference board: many different characters, as notes have.
CHINESE = (
    "参考画布上的笔记记录了灵感的来源和设计的想法。每一张图片都有自己的故事，颜色、光线与构图"
    "决定了画面的气氛。我们在项目开始时收集素材，整理成主题，再与团队讨论细节。建筑的线条、"
    "植物的纹理、城市夜晚的灯光、海边清晨的雾气，都可能成为下一次创作的起点。请记得标注出处，"
    "尊重原作者的版权。排版时注意留白，字体大小保持一致，标题简洁明了。会议纪要：确认交付时间，"
    "修改第二版草图，补充材质样本，准备客户演示。旅行照片整理：山谷、湖泊、古镇、石桥、竹林、"
    "茶园、稻田、雪山、沙漠、草原。"
)


def canvas_of_mixed(count):
    """`count` items in a grid, all in view: notes and plain texts in Chinese, link cards and shapes."""
    at = "2026-01-01T00:00:00.000Z"
    columns = max(1, int((count * 1.5) ** 0.5))
    items = []
    for n in range(count):
        x, y = (n % columns) * 260, (n // columns) * 200
        start_at = (n * 37) % (len(CHINESE) - 60)
        text = CHINESE[start_at:start_at + 12 + n % 24]
        # Short ids: the stand-in takes a canvas of at most 1 MiB of JSON through its control route.
        base = {"id": f"i{n}", "x": x, "y": y, "width": 220, "height": 160, "createdAt": at}
        kind = n % 4
        if kind == 0:
            items.append({**base, "type": "text", "title": f"笔记 {n}", "content": text})
        elif kind == 1:
            items.append({**base, "type": "text", "title": text[:12], "content": text, "textStyle": "plain",
                          "fontSize": 18})
        elif kind == 2:
            items.append({**base, "type": "link", "title": text[:16], "url": f"https://example.com/{n}"})
        else:
            items.append({**base, "type": "shape", "title": f"图形 {n}", "shape": ("rectangle", "ellipse")[n % 2]})
    # At 100 % (a working view), or zoomed out so the board shows (and mounts) every item.
    zoom = 1.0 if VIEW == "working" else min(1.0, 1000 / (columns * 260))
    return {"id": str(uuid.uuid4()), "name": f"{count} notes", "createdAt": at, "updatedAt": at,
            "viewport": {"x": 20, "y": 20, "zoom": zoom}, "items": items}


# The measured change: the settings dialog and its language picker opened, the option picked, then
# frames watched until the page shows the language and until every item label on the board is in it.
SWITCH = """(async () => {
  const wait = async (find) => { for (let i = 0; i < 600; i++) { const f = find(); if (f) return f; await new Promise((r) => setTimeout(r, 50)); } throw new Error('not found'); };
  if (!document.querySelector('.settings-dialog')) document.querySelector('.sb-icon-button[aria-haspopup="dialog"]').click();
  const labels = %s;
  const box = await wait(() => [...document.querySelectorAll('.settings-dialog [role="combobox"]')].find((b) => labels.includes(b.textContent.trim())));
  if (box.getAttribute('aria-expanded') !== 'true') box.click();
  const target = %s, title = %s, noteKind = %s, shapeKind = %s, label = %s;
  const frames = [];
  let watching = true;
  const tick = (t) => { frames.push(t); if (watching) requestAnimationFrame(tick); };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const option = await wait(() => [...document.querySelectorAll('.settings-dialog [role="option"]')].find((o) => o.textContent.replace('✓', '').trim() === label));
  await frame();
  const t0 = performance.now();
  requestAnimationFrame(tick);
  // Observers run once the script work that made the change is over.
  let updated = null;
  const observer = new MutationObserver(() => { if (updated === null && document.documentElement.lang === target) updated = performance.now() - t0; });
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  option.click();
  const shownNow = () => document.documentElement.lang === target &&
    (document.querySelector('.settings-dialog .modal-title')?.textContent ?? '').includes(title);
  while (!shownNow()) { await frame(); if (performance.now() - t0 > 120000) throw new Error('not shown'); }
  await frame();
  const shown = performance.now() - t0;
  const itemsNow = () => {
    const items = [...document.querySelectorAll('.board-world > .board-item')];
    return items.length > 0 && items.every((i) => {
      const name = i.getAttribute('aria-label') || '';
      return i.classList.contains('board-item-shape') ? name.startsWith(shapeKind + ': ') : !i.classList.contains('board-item-text') || name.startsWith(noteKind + ': ');
    });
  };
  while (!itemsNow() || document.fonts.status !== 'loaded') { await frame(); if (performance.now() - t0 > 120000) throw new Error('not settled'); }
  await frame();
  await frame();
  const settled = performance.now() - t0;
  watching = false;
  observer.disconnect();
  let longest = 0;
  for (let i = 1; i < frames.length; i++) longest = Math.max(longest, frames[i] - frames[i - 1]);
  if (frames.length > 0) longest = Math.max(longest, frames[0] - t0);
  return { updated: updated ?? shown, shown, settled, longest, items: document.querySelectorAll('.board-world > .board-item').length };
})()"""


def run_size(root, cloud, items):
    box, _ = start.signed_in_box(root, cloud, items, canvas_of_mixed)
    probes = start.Probes(box / "probe")
    # The sign-in run's report and probes are not this run's.
    (box / "report.txt").unlink(missing_ok=True)
    for old in (box / "probe").iterdir():
        old.unlink()
    run = start.Run([str(start.HOST)], start.program_env(box, cloud, {"KD_GUI_PROBE": str(box / "probe"),
                                                                        "KD_GUI_PAGE_SCRIPT": str(box / "watch.js")}),
                    box / "switch.log")
    run.until_painted(start.reported_paint(box))
    results = []

    def cpu_now():
        run.sample()
        return sum(seconds for _, seconds in run.seen.values())

    try:
        for language in ORDER:
            before = cpu_now()
            figure = probes(SWITCH % tuple(json.dumps(v) for v in (
                list(LABELS.values()), language, SETTINGS_TITLE[language], NOTE_KIND[language], SHAPE_KIND[language], LABELS[language])))
            if "error" in figure:
                raise SystemExit(f"bench: switching to {language}: {figure['error']}")
            figure["cpu"] = cpu_now() - before
            results.append((language, figure))
            print(f"  {items} items -> {language}: updated {figure['updated']:.0f} ms, shown {figure['shown']:.0f} ms, settled {figure['settled']:.0f} ms, "
                  f"longest frame {figure['longest']:.0f} ms, CPU {figure['cpu']:.1f} s ({figure['items']} items drawn)",
                  flush=True)
    finally:
        run.end()
    return results


def main():
    if not start.HOST.exists():
        raise SystemExit(f"bench: build {start.HOST} first")
    root = Path(tempfile.mkdtemp(prefix="kd-bench-language-"))
    os.chmod(root, 0o700)
    standin = subprocess.Popen(["node", "--import", "tsx", "src/main.ts", "--port-file", str(root / "port"),
                                "--exit-on-stdin-close", "--max-lifetime", "3600"],
                               cwd=start.REPO / "tools" / "cloud-standin", stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=open(root / "standin.log", "wb"))
    try:
        port = start.wait("the stand-in", lambda: (root / "port").exists() and (root / "port").read_text().strip(), 60)
        cloud = f"http://127.0.0.1:{port}"
        print("Language change in the program (WebKitGTK, Xvfb), through the settings' language picker:")
        summary = []
        for items in SIZES:
            results = run_size(root, cloud, items)
            worst = max(results, key=lambda r: r[1]["settled"])
            summary.append((items, worst, max(r[1]["longest"] for r in results)))
        for items, (language, figure), longest in summary:
            print(f"{items} items: slowest change (to {language}) settled in {figure['settled']:.0f} ms; "
                  f"longest frame of all changes {longest:.0f} ms")
    finally:
        standin.stdin.close()
        try:
            standin.wait(timeout=20)
        except subprocess.TimeoutExpired:
            standin.kill()
        subprocess.run(["rm", "-rf", str(root)])


if __name__ == "__main__":
    main()
