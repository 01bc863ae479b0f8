;; Every call the host makes while loading spins for the count stored at place 16, whose bytes
;; ("\de\c0\ad\0b") the test replaces. set_param(0, n) stores n there too, so process can be timed.
(module
  (memory (export "memory") 1)
  (data (i32.const 16) "\de\c0\ad\0b")
  (func $spin
    (local $n i32)
    (local.set $n (i32.load (i32.const 16)))
    (block $done
      (loop $again
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $again))))
  (start $spin)
  (func (export "uses_host") (result i32) (call $spin) (i32.const 0))
  (func (export "set_host") (param f32 f64 i32 i32 i32))
  (func (export "uses_midi") (result i32) (call $spin) (i32.const 0))
  (func (export "midi_event") (param i32 i32 i32))
  (func (export "io_ptr") (result i32) (call $spin) (i32.const 1024))
  (func (export "io_stride") (result i32) (call $spin) (i32.const 64))
  (func (export "uses_sidechain") (result i32) (call $spin) (i32.const 1))
  (func (export "sc_ptr") (result i32) (call $spin) (i32.const 2048))
  (func (export "set_sidechain") (param i32))
  (func (export "reset") (param f32))
  (func (export "set_param") (param i32 f32) (i32.store (i32.const 16) (i32.trunc_f32_u (local.get 1))))
  (func (export "process") (param i32 i32) (call $spin)))
