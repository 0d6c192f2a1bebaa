#pragma once
// Four floats worked on as one processor vector. Each lane's arithmetic is the
// same IEEE operation as on a single float, so vector code written in the
// scalar code's order gives the scalar results bit for bit.
using FloatLanes = float __attribute__((vector_size(16)));
