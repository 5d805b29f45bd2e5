// Sample collection shipped with the app, shown before the account syncs and whenever the
// network is unavailable.
export const ELEMENTS = ["Ember", "Tide", "Grove", "Storm", "Shade"];

export const SAMPLE_CARDS = [
  { id: "TRV1-001", name: "Emberwing Drake", set: "Trovana Origins", number: "001/180", element: "Ember", rarity: "Mythic", condition: "Near mint", quantity: 1, priceCents: 4250 },
  { id: "TRV1-014", name: "Cinder Scout", set: "Trovana Origins", number: "014/180", element: "Ember", rarity: "Common", condition: "Near mint", quantity: 4, priceCents: 15 },
  { id: "TRV1-037", name: "Tidecaller Sage", set: "Trovana Origins", number: "037/180", element: "Tide", rarity: "Rare", condition: "Excellent", quantity: 2, priceCents: 680 },
  { id: "TRV1-052", name: "Reef Sentinel", set: "Trovana Origins", number: "052/180", element: "Tide", rarity: "Uncommon", condition: "Near mint", quantity: 3, priceCents: 45 },
  { id: "TRV1-077", name: "Mossback Tortoise", set: "Trovana Origins", number: "077/180", element: "Grove", rarity: "Common", condition: "Good", quantity: 6, priceCents: 10 },
  { id: "TRV1-090", name: "Elder of the Thicket", set: "Trovana Origins", number: "090/180", element: "Grove", rarity: "Rare", condition: "Near mint", quantity: 1, priceCents: 1120 },
  { id: "TRV2-008", name: "Thunderhoof Charger", set: "Skyforge Rising", number: "008/200", element: "Storm", rarity: "Uncommon", condition: "Near mint", quantity: 2, priceCents: 60 },
  { id: "TRV2-031", name: "Galebound Archivist", set: "Skyforge Rising", number: "031/200", element: "Storm", rarity: "Rare", condition: "Mint", quantity: 1, priceCents: 915 },
  { id: "TRV2-066", name: "Veilstep Assassin", set: "Skyforge Rising", number: "066/200", element: "Shade", rarity: "Mythic", condition: "Near mint", quantity: 1, priceCents: 3790 },
  { id: "TRV2-072", name: "Lantern Wisp", set: "Skyforge Rising", number: "072/200", element: "Shade", rarity: "Common", condition: "Excellent", quantity: 5, priceCents: 12 },
  { id: "TRV2-104", name: "Skyforge Colossus", set: "Skyforge Rising", number: "104/200", element: "Storm", rarity: "Mythic", condition: "Near mint", quantity: 1, priceCents: 5600 },
  { id: "TRV2-150", name: "Ashfall Oracle", set: "Skyforge Rising", number: "150/200", element: "Ember", rarity: "Rare", condition: "Played", quantity: 1, priceCents: 420 },
];

export const SAMPLE_OFFERS = [
  { who: "Mira K.", distance: "2 km", offers: "Skyforge Colossus", wants: "Emberwing Drake", note: "Both near mint" },
  { who: "Jonas B.", distance: "5 km", offers: "4× Reef Sentinel", wants: "Galebound Archivist", note: "Meet at the game store" },
  { who: "Aiko T.", distance: "11 km", offers: "Veilstep Assassin (foil)", wants: "Cash or Elder of the Thicket", note: "Ships tracked" },
];
