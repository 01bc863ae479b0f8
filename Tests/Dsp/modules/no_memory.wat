;; Every required function but no memory export.
(module
  (memory 1)
  (func (export "io_ptr") (result i32) i32.const 1024)
  (func (export "io_stride") (result i32) i32.const 64)
  (func (export "reset") (param f32))
  (func (export "set_param") (param i32 f32))
  (func (export "process") (param i32 i32)))
