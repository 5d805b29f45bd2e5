;; The arithmetic core used for collection totals. build.py assembles it byte by byte (no
;; WebAssembly toolchain needed); keep both in step.
(module
  (func $add (param i32 i32) (result i32)
    local.get 0
    local.get 1
    i32.add)
  (export "add" (func $add)))
