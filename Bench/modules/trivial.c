// A plug-in whose process does nothing: what a block costs the host alone.
static float io[2 * 2048];

int io_ptr(void) { return (int)io; }
int io_stride(void) { return 2048; }
void reset(float rate) { (void)rate; }
void set_param(int id, float value) { (void)id; (void)value; }
void process(int frames, int channels) { (void)frames; (void)channels; }
