;; process takes a function reference.
(module
  (memory (export "memory") 1)
  (func (export "io_ptr") (result i32) i32.const 1024)
  (func (export "io_stride") (result i32) i32.const 64)
  (func (export "reset") (param f32))
  (func (export "set_param") (param i32 f32))
  (func (export "process") (param funcref i32)))
