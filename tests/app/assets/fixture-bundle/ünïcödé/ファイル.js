export const x = "ü";
