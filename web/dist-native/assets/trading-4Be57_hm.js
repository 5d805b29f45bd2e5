// Trading board: sample offers until the live board loads from the product's API.
import { SAMPLE_OFFERS } from "./cards-data-_MRImDS-.js";
import { el } from "./dom-KA3YF3QI.js";

export function mountTrading(root) {
  const list = root.querySelector("#trading-offers");
  list.replaceChildren(
    ...SAMPLE_OFFERS.map((o) =>
      el(
        "li",
        { class: "offer" },
        el("div", { class: "offer-who" }, el("strong", { text: o.who }), el("span", { class: "muted small", text: o.distance })),
        el("div", { class: "offer-trade" }, el("span", { text: `Offers ${o.offers}` }), el("span", { class: "muted", text: `Wants ${o.wants}` })),
        el("p", { class: "muted small", text: o.note }),
      ),
    ),
  );
}
