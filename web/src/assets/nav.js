// Hash routes between the three views; unknown routes show the collection.
const ROUTES = ["collection", "trading", "settings"];

function current() {
  const name = location.hash.replace(/^#\/?/, "").split(/[/?]/)[0];
  return ROUTES.includes(name) ? name : "collection";
}

export function mountNav(root) {
  const show = () => {
    const route = current();
    for (const view of root.querySelectorAll("[data-view]")) view.hidden = view.dataset.view !== route;
    for (const link of root.querySelectorAll("[data-route]")) {
      if (link.dataset.route === route) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
  };
  window.addEventListener("hashchange", show);
  show();
}
