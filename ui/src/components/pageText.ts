// Every text the page shows passes the one rule of `shownText`: no control character (a terminal's
// colours, a bell) and nothing that turns the text around it, which would make
// "invoice_\u202Efdp.exe" read as a PDF; the marks and closed isolates of right-to-left writing
// stay, so that "דנה\u200F" reads as its owner wrote it. Peers' texts reach the page in many
// places (names, titles, values, labels, toasts); the rule is kept once, at the page itself, as its
// texts and labels are added or changed, rather than at each place that shows one. The values the
// page keeps and sends back (a name, a revision, the controls it compares) stay as the peer sent
// them. Where a screen sets a peer's text into its own words it isolates it (`isolated`, `<bdi>`).
import { setDialogText } from '../bridge';
import { shownText } from '../errors';

/** The attributes whose text a screen reader or a tooltip presents. */
const LABELS = ['aria-label', 'aria-description', 'aria-roledescription', 'aria-valuetext', 'aria-placeholder', 'title', 'alt', 'placeholder'];

function cleanText(node: Text): void {
  // Line breaks and tabs stay: blocks that keep them (values, logs) show them as sent.
  const clean = shownText(node.data, true);
  if (clean !== node.data) node.data = clean;
}

function cleanLabel(element: Element, name: string): void {
  const value = element.getAttribute(name);
  if (value === null) return;
  const clean = shownText(value);
  if (clean !== value) element.setAttribute(name, clean);
}

function cleanTree(root: Node): void {
  if (root instanceof Text) {
    cleanText(root);
    return;
  }
  if (!(root instanceof Element)) return;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
  for (let node: Node | null = root; node; node = walker.nextNode()) {
    if (node instanceof Text) cleanText(node);
    else if (node instanceof Element) for (const name of LABELS) cleanLabel(node, name);
  }
}

function onMutations(records: readonly MutationRecord[]): void {
  for (const record of records) {
    if (record.type === 'characterData') cleanTree(record.target);
    else if (record.type === 'attributes' && record.attributeName) cleanLabel(record.target as Element, record.attributeName);
    else record.addedNodes.forEach(cleanTree);
  }
}

/**
 * Cleans what `root` shows now and whatever is added or changed in it later, before it is painted
 * (the observer runs before the page is drawn again), and the texts of native dialogs. Returns the
 * operation that stops watching `root`.
 */
export function keepPageTextClean(root: Node = document.body): () => void {
  setDialogText(shownText);
  cleanTree(root);
  const observer = new MutationObserver(onMutations);
  observer.observe(root, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: LABELS });
  return () => observer.disconnect();
}
