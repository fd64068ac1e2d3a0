module stavikpeer

go 1.19

require gobpeer v0.0.0

replace gobpeer => ../gobpeer
