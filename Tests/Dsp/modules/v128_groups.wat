;; Optional groups with v128 and reference types in their signatures: those groups are simply absent.
;; The module still uses SIMD inside process, which is fine: it halves the samples four at a time.
(module
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) i32.const 1024)
  (func (export "io_stride") (result i32) i32.const 64)
  (func (export "reset") (param f32))
  (func (export "set_param") (param i32 f32))
  (func (export "process") (param $frames i32) (param $channels i32)
    (local $at i32) (local $end i32)
    (local.set $at (i32.const 1024))
    (local.set $end (i32.add (i32.const 1024) (i32.const 512)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $at) (local.get $end)))
        (v128.store (local.get $at) (f32x4.mul (v128.load (local.get $at)) (f32x4.splat (f32.const 0.5))))
        (local.set $at (i32.add (local.get $at) (i32.const 16)))
        (br $next))))
  (func (export "uses_midi") (result v128) (v128.const i32x4 1 1 1 1))
  (func (export "midi_event") (param i32 i32 i32))
  (func (export "uses_host") (result i32) i32.const 1)
  (func (export "set_host") (param f32 f64 i32 i32 v128))
  (func (export "state_size") (result i32) i32.const 0)
  (func (export "state_ptr") (result i32) i32.const 0)
  (func (export "state_alloc") (param funcref) (result i32) i32.const 0)
  (func (export "state_loaded") (param i32)))
