// Collection overview: the sample cards with search, element filter and totals. Needs no network.
import { ELEMENTS, SAMPLE_CARDS } from "./cards-data-_MRImDS-.js";
import { loadMath, sum } from "./cards-math-JiUbTMmw.js";
import { el } from "./dom-KA3YF3QI.js";

function money(cents) {
  const locale = window.__trovanaLocale || "en-GB";
  return new Intl.NumberFormat(locale, { style: "currency", currency: "EUR" }).format(cents / 100);
}

function cardItem(card) {
  return el(
    "li",
    { class: `card card--${card.element.toLowerCase()}`, "data-id": card.id },
    el("div", { class: "card-art", "aria-hidden": "true" }, el("span", { text: card.element.slice(0, 2) })),
    el(
      "div",
      { class: "card-body" },
      el("h3", { class: "card-name", text: card.name }),
      el("p", { class: "card-meta muted small", text: `${card.set} · ${card.number}` }),
      el(
        "p",
        { class: "card-tags" },
        el("span", { class: `tag tag--${card.rarity.toLowerCase()}`, text: card.rarity }),
        el("span", { class: "tag", text: card.condition }),
      ),
    ),
    el(
      "div",
      { class: "card-side" },
      el("span", { class: "qty", text: `×${card.quantity}` }),
      el("span", { class: "price small", text: money(card.priceCents) }),
    ),
  );
}

export async function mountCollection(root) {
  const grid = root.querySelector("#collection-grid");
  const search = root.querySelector("#collection-search");
  const filters = root.querySelector("#collection-filters");
  const empty = root.querySelector("#collection-empty");
  const stats = root.querySelector("#collection-stats");
  let element = "All";

  const render = () => {
    const query = search.value.trim().toLowerCase();
    const shown = SAMPLE_CARDS.filter(
      (c) =>
        (element === "All" || c.element === element) &&
        (!query || `${c.name} ${c.set} ${c.number} ${c.id}`.toLowerCase().includes(query)),
    );
    grid.replaceChildren(...shown.map(cardItem));
    empty.hidden = shown.length > 0;
    stats.replaceChildren(
      el("div", { class: "stat" }, el("strong", { text: String(shown.length) }), " cards"),
      el("div", { class: "stat" }, el("strong", { text: String(sum(shown.map((c) => c.quantity))) }), " copies"),
      el(
        "div",
        { class: "stat" },
        el("strong", { text: money(sum(shown.map((c) => c.priceCents * c.quantity))) }),
        " value",
      ),
    );
  };

  filters.replaceChildren(
    ...["All", ...ELEMENTS].map((name) =>
      el("button", { type: "button", class: "chip", "data-element": name, text: name }),
    ),
  );
  filters.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-element]");
    if (!button) return;
    element = button.dataset.element;
    for (const b of filters.querySelectorAll("button")) b.setAttribute("aria-pressed", String(b === button));
    render();
  });
  filters.querySelector("button").setAttribute("aria-pressed", "true");
  search.addEventListener("input", render);

  render();
  // Recorded on the page for support: which engine computed the totals.
  document.documentElement.dataset.math = await loadMath();
  render();
}
